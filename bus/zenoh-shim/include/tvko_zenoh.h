/* C interface of the messaging shim (bus/zenoh-shim/src/lib.rs).
 *
 * Status 0 is success; otherwise *err (when err is not null) holds an error
 * text to release with tvko_zenoh_string_free. The ctx given with callbacks
 * goes back exactly once to its drop callback, when the layer lets go of the
 * callbacks (also when the declaration fails). Callbacks run on the layer's
 * threads: they must not call into the shim (but for tvko_zenoh_payload_keep
 * and tvko_zenoh_payload_drop), block or throw. Key expressions
 * longer than 16 KiB are refused with an error. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TvkoSession tvko_session;
typedef struct TvkoPublisher tvko_publisher;
typedef struct TvkoSubscriber tvko_subscriber;
typedef struct TvkoQueryable tvko_queryable;
typedef struct TvkoQuery tvko_query;
typedef struct TvkoPayload tvko_payload;

/* One contiguous part of a received payload. */
typedef struct {
  const uint8_t* data;
  size_t len;
} tvko_slice;

typedef void (*tvko_drop_cb)(void* ctx);
/* A sample's payload as received: `count` slices, `len` bytes in all, lent
 * for the call only (tvko_zenoh_payload_keep keeps it). */
typedef void (*tvko_sample_cb)(void* ctx, const tvko_payload* payload, const tvko_slice* slices, size_t count,
                               size_t len);
typedef void (*tvko_reply_cb)(void* ctx, int ok, const uint8_t* data, size_t len, const uint8_t* encoding,
                              size_t encoding_len);
/* A query and its payload as received: `count` slices, `len` bytes in all,
 * valid for the call. Returns 1 when the query was taken (release it with
 * tvko_zenoh_query_drop), 0 to refuse it. */
typedef int (*tvko_query_cb)(void* ctx, tvko_query* query, int has_payload, const tvko_slice* slices, size_t count,
                             size_t len);

void tvko_zenoh_string_free(char* s);

/* A text the layer refuses opens the default configuration: *used_default is
 * set and *refusal (when not null) holds the layer's reason, to release.
 * Messages from peers are refused past 40 MiB unless the text sets
 * transport.link.rx.max_message_size. */
int tvko_zenoh_session_open(const char* json5, size_t json5_len, tvko_session** out, int* used_default,
                            char** refusal, char** err);
/* The 40 MiB above, in bytes. */
size_t tvko_zenoh_max_message(void);
/* A second handle on the same session; null on failure. */
tvko_session* tvko_zenoh_session_clone(const tvko_session* s);
/* Closes the session for every handle, the layer first sending what it
 * holds, waiting at most timeout_ms for its peers to take it. */
int tvko_zenoh_session_close(const tvko_session* s, uint64_t timeout_ms, char** err);
void tvko_zenoh_session_drop(tvko_session* s);

int tvko_zenoh_publisher_declare(const tvko_session* s, const char* key, size_t key_len, tvko_publisher** out,
                                 char** err);
int tvko_zenoh_publisher_put(const tvko_publisher* p, const uint8_t* data, size_t len, char** err);
/* One payload in two parts (head, then tail). */
int tvko_zenoh_publisher_put_parts(const tvko_publisher* p, const uint8_t* head, size_t head_len, const uint8_t* tail,
                                   size_t tail_len, char** err);
void tvko_zenoh_publisher_drop(tvko_publisher* p);
/* A payload filled in place through the returned pointer (len bytes; its
 * capacity is written to *cap), then handed over whole by
 * tvko_zenoh_publisher_put_buffer, which takes it in every case. Null when
 * the memory cannot be had. */
uint8_t* tvko_zenoh_buffer_new(size_t len, size_t* cap);
int tvko_zenoh_publisher_put_buffer(const tvko_publisher* p, uint8_t* data, size_t len, size_t cap, char** err);
void tvko_zenoh_buffer_drop(uint8_t* data, size_t cap);

int tvko_zenoh_subscriber_declare(const tvko_session* s, const char* key, size_t key_len, tvko_sample_cb on_sample,
                                  tvko_drop_cb on_drop, void* ctx, tvko_subscriber** out, char** err);
void tvko_zenoh_subscriber_drop(tvko_subscriber* p);
/* Keeps a payload lent to a sample callback, slices in place (null on failure);
 * release it with tvko_zenoh_payload_drop. */
tvko_payload* tvko_zenoh_payload_keep(const tvko_payload* p);
void tvko_zenoh_payload_drop(tvko_payload* p);

int tvko_zenoh_get(const tvko_session* s, const char* key, size_t key_len, const uint8_t* payload,
                   size_t payload_len, int has_timeout, uint64_t timeout_ms, tvko_reply_cb on_reply,
                   tvko_drop_cb on_drop, void* ctx, char** err);

int tvko_zenoh_queryable_declare(const tvko_session* s, const char* key, size_t key_len, tvko_query_cb on_query,
                                 tvko_drop_cb on_drop, void* ctx, tvko_queryable** out, char** err);
void tvko_zenoh_queryable_drop(tvko_queryable* p);

int tvko_zenoh_query_reply(const tvko_query* q, const char* key, size_t key_len, const uint8_t* data, size_t len,
                           char** err);
int tvko_zenoh_query_reply_err(const tvko_query* q, const uint8_t* data, size_t len, char** err);
void tvko_zenoh_query_drop(tvko_query* q);

#ifdef __cplusplus
}
#endif
