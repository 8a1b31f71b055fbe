/* A minimal MCP server on standard streams, in C: it answers each request at
 * once with a fixed reply for its method, so a benchmark measures the client
 * alone. Requests are read one per line; notifications get no reply. The
 * request id is copied from the line as it stands (a number or a string). */
#include <stdio.h>
#include <string.h>

static const char *result_for(const char *line) {
  if (strstr(line, "\"method\":\"initialize\""))
    return "{\"protocolVersion\":\"2025-03-26\",\"capabilities\":{\"tools\":{\"listChanged\":false}},"
           "\"serverInfo\":{\"name\":\"c-echo\",\"version\":\"1.0.0\"}}";
  if (strstr(line, "\"method\":\"tools/list\""))
    return "{\"tools\":[{\"name\":\"echo\",\"description\":\"Echo the message back\",\"inputSchema\":"
           "{\"type\":\"object\",\"properties\":{\"message\":{\"type\":\"string\"}},\"required\":[\"message\"]}}]}";
  if (strstr(line, "\"method\":\"tools/call\""))
    return "{\"content\":[{\"type\":\"text\",\"text\":\"ping\"}],\"isError\":false}";
  return "{}";
}

/* The text of the top-level "id" member's value, or NULL. */
static const char *find_id(const char *line, size_t *len) {
  const char *p = strstr(line, "\"id\":");
  if (!p) return NULL;
  p += 5;
  while (*p == ' ') p++;
  const char *end = p;
  if (*end == '"') {
    for (end++; *end && *end != '"'; end++)
      if (*end == '\\' && end[1]) end++;
    if (*end == '"') end++;
  } else {
    while (*end && *end != ',' && *end != '}' && *end != ' ') end++;
  }
  *len = (size_t)(end - p);
  return *len ? p : NULL;
}

int main(void) {
  static char line[1 << 20];
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (fgets(line, sizeof line, stdin)) {
    size_t id_len = 0;
    const char *id = find_id(line, &id_len);
    if (!id) continue;
    fputs("{\"jsonrpc\":\"2.0\",\"id\":", stdout);
    fwrite(id, 1, id_len, stdout);
    fputs(",\"result\":", stdout);
    fputs(result_for(line), stdout);
    fputs("}\n", stdout);
    fflush(stdout);
  }
  return 0;
}
