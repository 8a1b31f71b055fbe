//! A thin C interface over the `zenoh` crate for the C++ bus layer.
//!
//! Rules every entry point follows:
//! - a panic never unwinds into C: it is caught and reported as an error text;
//! - status 0 means success; otherwise `*err` (when not null) receives an
//!   error text owned by the caller, released with `tvko_zenoh_string_free`;
//! - the `ctx` given with callbacks is handed back exactly once to its
//!   `drop` callback, when the layer lets go of the callback (also when the
//!   declaration fails), and never afterwards to any other callback.
//! Callbacks run on the layer's threads and must not call into this library,
//! except `tvko_zenoh_payload_keep` and `tvko_zenoh_payload_drop`.

use std::ffi::{c_char, c_int, c_void, CString};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::Mutex;
use std::time::Duration;

use zenoh::bytes::ZBytes;
use zenoh::pubsub::{Publisher, Subscriber};
use zenoh::qos::CongestionControl;
use zenoh::query::{ConsolidationMode, Query, Queryable, Reply};
use zenoh::sample::Sample;
use zenoh::key_expr::KeyExpr;
use zenoh::{Config, Session, Wait};

pub struct TvkoSession(Session);
pub struct TvkoPublisher(Publisher<'static>);
pub struct TvkoSubscriber(Option<Subscriber<()>>);
pub struct TvkoQueryable(Option<Queryable<()>>);
pub struct TvkoQuery(Query);
/// A received payload; a `*const` one lent to a callback lives only for that call.
#[repr(transparent)]
pub struct TvkoPayload(ZBytes);

/// One contiguous part of a payload.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct TvkoSlice {
    pub data: *const u8,
    pub len: usize,
}

pub type DropCb = extern "C" fn(ctx: *mut c_void);
/// A sample's payload in its parts as received (`count` slices, `len` bytes
/// in all), valid for the call; `tvko_zenoh_payload_keep` keeps it longer.
pub type SampleCb = extern "C" fn(
    ctx: *mut c_void,
    payload: *const TvkoPayload,
    slices: *const TvkoSlice,
    count: usize,
    len: usize,
);
pub type ReplyCb = extern "C" fn(
    ctx: *mut c_void,
    ok: c_int,
    data: *const u8,
    len: usize,
    encoding: *const u8,
    encoding_len: usize,
);
/// A query with its payload in its parts as received (`count` slices, `len`
/// bytes in all, valid for the call), so the C side sees the size before it
/// copies anything. Returns 1 when the C side took the query (it releases it
/// later with `tvko_zenoh_query_drop`), 0 when it refused it (the query is
/// dropped here).
pub type QueryCb = extern "C" fn(
    ctx: *mut c_void,
    query: *mut TvkoQuery,
    has_payload: c_int,
    slices: *const TvkoSlice,
    count: usize,
    len: usize,
) -> c_int;

/// The callback context: handed to `drop` once, when the layer drops the callback.
struct Ctx {
    ptr: *mut c_void,
    drop: DropCb,
}
// The C side guarantees the context may be used from any thread.
unsafe impl Send for Ctx {}
unsafe impl Sync for Ctx {}
impl Drop for Ctx {
    fn drop(&mut self) {
        (self.drop)(self.ptr);
    }
}

/// Largest message taken from a peer, in bytes, unless the configuration
/// text sets its own: a little more than the largest request any reader here
/// takes (an agent RPC request, 32 MiB). The layer's default (1 GiB) lets one
/// peer make this process hold that much while a message is put together.
const MAX_PEER_MESSAGE: usize = 40 << 20;
const MAX_MESSAGE_KEY: &str = "transport/link/rx/max_message_size";

/// The largest message, in bytes, that sessions opened here take from a peer.
#[no_mangle]
pub extern "C" fn tvko_zenoh_max_message() -> usize {
    MAX_PEER_MESSAGE
}

/// Shared memory between sessions on one machine is turned off. The layer
/// copies payloads of 3 KiB or more into shared buffers that its watchdog
/// thread may mark stale before their first confirmation when the machine is
/// busy; the receiver then drops the message without a trace (and a buffer
/// so marked may be handed out again while a receiver still reads it).
const SHARED_MEMORY_KEY: &str = "transport/shared_memory/enabled";

/// Longest query time-out handed to the layer (a longer one means "no time-out").
const MAX_TIMEOUT: Duration = Duration::from_secs(100 * 365 * 24 * 3600);

fn set_err(err: *mut *mut c_char, text: String) -> c_int {
    if !err.is_null() {
        let c = CString::new(text.replace('\0', " ")).unwrap_or_default();
        unsafe { *err = c.into_raw() };
    }
    1
}

fn guard<F: FnOnce() -> Result<(), String>>(err: *mut *mut c_char, f: F) -> c_int {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => 0,
        Ok(Err(text)) => set_err(err, text),
        Err(_) => set_err(err, "internal failure in the messaging shim".to_string()),
    }
}

unsafe fn text<'a>(ptr: *const c_char, len: usize) -> Result<&'a str, String> {
    if ptr.is_null() && len > 0 {
        return Err("null text".to_string());
    }
    let bytes = if len == 0 { &[][..] } else { std::slice::from_raw_parts(ptr as *const u8, len) };
    std::str::from_utf8(bytes).map_err(|e| e.to_string())
}

/// Longest key expression handed to the layer, in bytes. Its wire format
/// cannot carry much longer ones, and it fails badly on them.
const MAX_KEY: usize = 16 * 1024;

/// A key expression text, refused when it is too long for the layer.
unsafe fn key_text(ptr: *const c_char, len: usize) -> Result<String, String> {
    if len > MAX_KEY {
        return Err(format!("a key expression of {} bytes is longer than the limit of {} bytes", len, MAX_KEY));
    }
    text(ptr, len).map(str::to_string)
}

unsafe fn bytes<'a>(ptr: *const u8, len: usize) -> &'a [u8] {
    if ptr.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, len)
    }
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_string_free(s: *mut c_char) {
    if !s.is_null() {
        let _ = catch_unwind(|| unsafe { drop(CString::from_raw(s)) });
    }
}

/// Opens a session from a JSON5 configuration text; a text the layer refuses
/// gives the default configuration. `*used_default` tells which one was used.
#[no_mangle]
pub extern "C" fn tvko_zenoh_session_open(
    json5: *const c_char,
    json5_len: usize,
    out: *mut *mut TvkoSession,
    used_default: *mut c_int,
    refusal: *mut *mut c_char,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let parsed = unsafe { text(json5, json5_len) }.and_then(|t| Config::from_json5(t).map_err(|e| e.to_string()));
        if !used_default.is_null() {
            unsafe { *used_default = parsed.is_err() as c_int };
        }
        let mut config = match parsed {
            Ok(config) => config,
            Err(why) => {
                set_err(refusal, why);
                Config::default()
            }
        };
        if config.get_json(MAX_MESSAGE_KEY).ok() == Config::default().get_json(MAX_MESSAGE_KEY).ok() {
            config.insert_json5(MAX_MESSAGE_KEY, &MAX_PEER_MESSAGE.to_string()).map_err(|e| e.to_string())?;
        }
        config.insert_json5(SHARED_MEMORY_KEY, "false").map_err(|e| e.to_string())?;
        let session = zenoh::open(config).wait().map_err(|e| e.to_string())?;
        unsafe { *out = Box::into_raw(Box::new(TvkoSession(session))) };
        Ok(())
    })
}

/// A second handle on the same session (null on failure).
#[no_mangle]
pub extern "C" fn tvko_zenoh_session_clone(s: *const TvkoSession) -> *mut TvkoSession {
    if s.is_null() {
        return std::ptr::null_mut();
    }
    catch_unwind(AssertUnwindSafe(|| Box::into_raw(Box::new(TvkoSession(unsafe { (*s).0.clone() })))))
        .unwrap_or(std::ptr::null_mut())
}

/// Closes the session for every handle, waiting at most `timeout_ms`: a
/// close held up longer (a peer that stopped reading) goes on in the
/// background, within the layer's own bound (10 s).
#[no_mangle]
pub extern "C" fn tvko_zenoh_session_close(s: *const TvkoSession, timeout_ms: u64, err: *mut *mut c_char) -> c_int {
    guard(err, || {
        let session = unsafe { (*s).0.clone() };
        let (done, closed) = std::sync::mpsc::channel();
        std::thread::Builder::new()
            .name("tvko-bus-close".to_string())
            .spawn(move || {
                let _ = done.send(session.close().wait().map_err(|e| e.to_string()));
            })
            .map_err(|e| e.to_string())?;
        match closed.recv_timeout(Duration::from_millis(timeout_ms)) {
            Ok(result) => result,
            Err(_) => Err(format!("the session did not close within {} ms", timeout_ms)),
        }
    })
}

/// Releases a session handle; the last one closes the session.
#[no_mangle]
pub extern "C" fn tvko_zenoh_session_drop(s: *mut TvkoSession) {
    if !s.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe { drop(Box::from_raw(s)) }));
    }
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_publisher_declare(
    s: *const TvkoSession,
    key: *const c_char,
    key_len: usize,
    out: *mut *mut TvkoPublisher,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let session = unsafe { &(*s).0 };
        let key = unsafe { key_text(key, key_len) }?;
        // Blocking congestion control: a busy link holds the publisher back
        // instead of dropping its messages.
        let publisher = session
            .declare_publisher(key)
            .congestion_control(CongestionControl::Block)
            .wait()
            .map_err(|e| e.to_string())?;
        unsafe { *out = Box::into_raw(Box::new(TvkoPublisher(publisher))) };
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_publisher_put(
    p: *const TvkoPublisher,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let publisher = unsafe { &(*p).0 };
        let payload = ZBytes::from(unsafe { bytes(data, len) }.to_vec());
        publisher.put(payload).wait().map_err(|e| e.to_string())
    })
}

/// Puts one payload made of two parts, joined as the layer takes it.
#[no_mangle]
pub extern "C" fn tvko_zenoh_publisher_put_parts(
    p: *const TvkoPublisher,
    head: *const u8,
    head_len: usize,
    tail: *const u8,
    tail_len: usize,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let publisher = unsafe { &(*p).0 };
        let (head, tail) = unsafe { (bytes(head, head_len), bytes(tail, tail_len)) };
        let mut joined = Vec::with_capacity(head.len() + tail.len());
        joined.extend_from_slice(head);
        joined.extend_from_slice(tail);
        publisher.put(ZBytes::from(joined)).wait().map_err(|e| e.to_string())
    })
}

/// Payloads from this size on are made in buffers used again once the layer
/// let go of them: fresh memory of that size costs page faults on each put.
const POOLED_FROM: usize = 16 * 1024;
/// Bytes of free buffers kept for later payloads.
const POOL_BYTES: usize = 4 << 20;

static POOL: Mutex<Vec<Vec<u8>>> = Mutex::new(Vec::new());

/// A free buffer of at least `len` bytes (at most twice that), if one is kept.
fn pooled(len: usize) -> Option<Vec<u8>> {
    let mut pool = POOL.lock().unwrap_or_else(|e| e.into_inner());
    let at = pool.iter().rposition(|v| v.capacity() >= len && v.capacity() / 2 <= len)?;
    Some(pool.swap_remove(at))
}

/// A payload's buffer, given back to the pool when the layer drops it.
struct Recycled(Vec<u8>);

impl AsRef<[u8]> for Recycled {
    fn as_ref(&self) -> &[u8] {
        &self.0
    }
}

impl Drop for Recycled {
    fn drop(&mut self) {
        let mut v = std::mem::take(&mut self.0);
        let mut pool = POOL.lock().unwrap_or_else(|e| e.into_inner());
        let kept: usize = pool.iter().map(Vec::capacity).sum();
        if kept + v.capacity() <= POOL_BYTES {
            v.clear();
            pool.push(v);
        }
    }
}

/// A payload made for one put: `len` bytes to fill through the returned
/// pointer, whose capacity is written to `*cap`; null when the memory cannot
/// be had. The caller hands it over whole, so the layer takes it without
/// another copy.
#[no_mangle]
pub extern "C" fn tvko_zenoh_buffer_new(len: usize, cap: *mut usize) -> *mut u8 {
    catch_unwind(|| {
        let v = match (len >= POOLED_FROM).then(|| pooled(len)).flatten() {
            Some(v) => v,
            None => {
                let mut v: Vec<u8> = Vec::new();
                if v.try_reserve_exact(len.max(1)).is_err() {
                    return std::ptr::null_mut();
                }
                v
            }
        };
        let mut v = std::mem::ManuallyDrop::new(v);
        unsafe { *cap = v.capacity() };
        v.as_mut_ptr()
    })
    .unwrap_or(std::ptr::null_mut())
}

/// Puts a buffer made by `tvko_zenoh_buffer_new` whose first `len` bytes were
/// all written; takes it in every case.
#[no_mangle]
pub extern "C" fn tvko_zenoh_publisher_put_buffer(
    p: *const TvkoPublisher,
    data: *mut u8,
    len: usize,
    cap: usize,
    err: *mut *mut c_char,
) -> c_int {
    if len > cap {
        unsafe { drop(Vec::from_raw_parts(data, 0, cap)) };
        return set_err(err, "a buffer shorter than its length".to_string());
    }
    // The caller wrote every byte up to `len`.
    let v = unsafe { Vec::from_raw_parts(data, len, cap) };
    guard(err, move || {
        let publisher = unsafe { &(*p).0 };
        let payload = if len >= POOLED_FROM {
            ZBytes::from(bytes::Bytes::from_owner(Recycled(v)))
        } else {
            ZBytes::from(v)
        };
        publisher.put(payload).wait().map_err(|e| e.to_string())
    })
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_buffer_drop(data: *mut u8, cap: usize) {
    if !data.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe { drop(Vec::from_raw_parts(data, 0, cap)) }));
    }
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_publisher_drop(p: *mut TvkoPublisher) {
    if !p.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe { drop(Box::from_raw(p)) }));
    }
}

/// Declares a subscriber; each sample's payload goes to `on_sample` in the
/// slices it arrived in, without a copy. `on_sample` must not block.
#[no_mangle]
pub extern "C" fn tvko_zenoh_subscriber_declare(
    s: *const TvkoSession,
    key: *const c_char,
    key_len: usize,
    on_sample: SampleCb,
    on_drop: DropCb,
    ctx: *mut c_void,
    out: *mut *mut TvkoSubscriber,
    err: *mut *mut c_char,
) -> c_int {
    let ctx = Ctx { ptr: ctx, drop: on_drop };
    guard(err, move || {
        let session = unsafe { &(*s).0 };
        let key = unsafe { key_text(key, key_len) }?;
        let callback = move |sample: Sample| {
            let ctx = &ctx;
            let payload = sample.payload();
            let lent = payload as *const ZBytes as *const TvkoPayload;
            with_slices(payload, |slices, count| (on_sample)(ctx.ptr, lent, slices, count, payload.len()));
        };
        let subscriber = session.declare_subscriber(key).callback(callback).wait().map_err(|e| e.to_string())?;
        unsafe { *out = Box::into_raw(Box::new(TvkoSubscriber(Some(subscriber)))) };
        Ok(())
    })
}

/// Keeps a payload lent to a callback beyond the call: its slices stay where
/// they are until `tvko_zenoh_payload_drop`. Null on failure.
#[no_mangle]
pub extern "C" fn tvko_zenoh_payload_keep(p: *const TvkoPayload) -> *mut TvkoPayload {
    if p.is_null() {
        return std::ptr::null_mut();
    }
    catch_unwind(AssertUnwindSafe(|| Box::into_raw(Box::new(TvkoPayload(unsafe { (*p).0.clone() })))))
        .unwrap_or(std::ptr::null_mut())
}

/// Releases a kept payload.
#[no_mangle]
pub extern "C" fn tvko_zenoh_payload_drop(p: *mut TvkoPayload) {
    if !p.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe { drop(Box::from_raw(p)) }));
    }
}

/// Undeclares the subscriber.
#[no_mangle]
pub extern "C" fn tvko_zenoh_subscriber_drop(p: *mut TvkoSubscriber) {
    if !p.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe {
            let mut b = Box::from_raw(p);
            if let Some(sub) = b.0.take() {
                let _ = sub.undeclare().wait();
            }
        }));
    }
}

/// Sends a query with no consolidation. `timeout_ms` is used when `has_timeout`
/// is set (longer than about a hundred years means none); otherwise the
/// layer's default applies. Each reply goes to `on_reply`; `on_drop` marks
/// the end of the replies.
#[no_mangle]
pub extern "C" fn tvko_zenoh_get(
    s: *const TvkoSession,
    key: *const c_char,
    key_len: usize,
    payload: *const u8,
    payload_len: usize,
    has_timeout: c_int,
    timeout_ms: u64,
    on_reply: ReplyCb,
    on_drop: DropCb,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> c_int {
    let ctx = Ctx { ptr: ctx, drop: on_drop };
    guard(err, move || {
        let session = unsafe { &(*s).0 };
        let key = unsafe { key_text(key, key_len) }?;
        let body = ZBytes::from(unsafe { bytes(payload, payload_len) }.to_vec());
        let callback = move |reply: Reply| {
            let ctx = &ctx;
            match reply.result() {
            Ok(sample) => {
                let data = sample.payload().to_bytes();
                (on_reply)(ctx.ptr, 1, data.as_ptr(), data.len(), std::ptr::null(), 0);
            }
            Err(e) => {
                let data = e.payload().to_bytes();
                let enc = e.encoding().to_string();
                (on_reply)(ctx.ptr, 0, data.as_ptr(), data.len(), enc.as_ptr(), enc.len());
            }
            }
        };
        // A key expression only: a '?' must not start selector parameters.
        let key = KeyExpr::try_from(key).map_err(|e| e.to_string())?;
        let mut builder = session
            .get(key)
            .payload(body)
            .consolidation(ConsolidationMode::None)
            .callback(callback);
        if has_timeout != 0 {
            builder = builder.timeout(Duration::from_millis(timeout_ms).min(MAX_TIMEOUT));
        }
        builder.wait().map_err(|e| e.to_string())
    })
}

/// Hands `payload` to `f` in the slices it arrived in, without a copy.
fn with_slices<R>(payload: &ZBytes, f: impl FnOnce(*const TvkoSlice, usize) -> R) -> R {
    let mut first = [TvkoSlice { data: std::ptr::null(), len: 0 }; 4];
    let mut rest: Vec<TvkoSlice> = Vec::new();
    let mut count = 0;
    for part in payload.slices() {
        let slice = TvkoSlice { data: part.as_ptr(), len: part.len() };
        if count < first.len() {
            first[count] = slice;
        } else {
            if rest.is_empty() {
                rest.extend_from_slice(&first);
            }
            rest.push(slice);
        }
        count += 1;
    }
    f(if rest.is_empty() { first.as_ptr() } else { rest.as_ptr() }, count)
}

/// Declares a queryable; each query goes to `on_query` with its payload in
/// the slices it arrived in, uncopied.
#[no_mangle]
pub extern "C" fn tvko_zenoh_queryable_declare(
    s: *const TvkoSession,
    key: *const c_char,
    key_len: usize,
    on_query: QueryCb,
    on_drop: DropCb,
    ctx: *mut c_void,
    out: *mut *mut TvkoQueryable,
    err: *mut *mut c_char,
) -> c_int {
    let ctx = Ctx { ptr: ctx, drop: on_drop };
    guard(err, move || {
        let session = unsafe { &(*s).0 };
        let key = unsafe { key_text(key, key_len) }?;
        let callback = move |query: Query| {
            let ctx = &ctx;
            // A second handle on the same buffers (no copy): the slices stay
            // valid for the call even once the query is handed on.
            let payload = query.payload().cloned();
            let boxed = Box::into_raw(Box::new(TvkoQuery(query)));
            let taken = match &payload {
                Some(p) => with_slices(p, |slices, count| (on_query)(ctx.ptr, boxed, 1, slices, count, p.len())),
                None => (on_query)(ctx.ptr, boxed, 0, std::ptr::null(), 0, 0),
            };
            drop(payload);
            if taken == 0 {
                drop(unsafe { Box::from_raw(boxed) });
            }
        };
        let queryable = session.declare_queryable(key).callback(callback).wait().map_err(|e| e.to_string())?;
        unsafe { *out = Box::into_raw(Box::new(TvkoQueryable(Some(queryable)))) };
        Ok(())
    })
}

#[no_mangle]
pub extern "C" fn tvko_zenoh_queryable_drop(p: *mut TvkoQueryable) {
    if !p.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe {
            let mut b = Box::from_raw(p);
            if let Some(q) = b.0.take() {
                let _ = q.undeclare().wait();
            }
        }));
    }
}

/// Replies to a query with a key and a payload, waiting for the reply to be sent.
#[no_mangle]
pub extern "C" fn tvko_zenoh_query_reply(
    q: *const TvkoQuery,
    key: *const c_char,
    key_len: usize,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let query = unsafe { &(*q).0 };
        let key = unsafe { key_text(key, key_len) }?;
        let payload = ZBytes::from(unsafe { bytes(data, len) }.to_vec());
        query.reply(key, payload).wait().map_err(|e| e.to_string())
    })
}

/// Sends an error reply with the given payload.
#[no_mangle]
pub extern "C" fn tvko_zenoh_query_reply_err(
    q: *const TvkoQuery,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> c_int {
    guard(err, || {
        let query = unsafe { &(*q).0 };
        let payload = ZBytes::from(unsafe { bytes(data, len) }.to_vec());
        query.reply_err(payload).wait().map_err(|e| e.to_string())
    })
}

/// Releases a query; the querier learns that this queryable has finished.
#[no_mangle]
pub extern "C" fn tvko_zenoh_query_drop(q: *mut TvkoQuery) {
    if !q.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| unsafe { drop(Box::from_raw(q)) }));
    }
}
