// The service's allocator settings; this file is linked only with jemalloc.
//
// A burst of connections leaves glibc's heap fragmented: Asio keeps a small
// state object per descriptor it ever registered, scattered among the freed
// buffers of that burst, and those pin their pages, so tens of MiB stay resident
// after every connection has closed. jemalloc keeps objects of one size together,
// and its background thread gives pages unused for about a second back to the
// system, even while the service is idle. MALLOC_CONF in the environment
// overrides these settings.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
