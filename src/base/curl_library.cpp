// libcurl's entry points, defined here and forwarded to the library opened on the first call. The
// program links no libcurl: the library and what it loads at start (GnuTLS, Kerberos, LDAP, SSH,
// RTMP, IDN: about 4 MiB of mapped pages) would otherwise sit in every process, also in an idle
// one that never fetches anything. Callers use <curl/curl.h> as usual and cannot tell.
//
// When the library cannot be opened every call fails the way libcurl reports a failed set-up,
// and the error texts say why; the program runs on without network transfers.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kSoname = "libcurl.so.4";

// Every function the program calls, with its own type.
#define MOXEL_CURL_ENTRIES(X) \
  X(curl_global_init)         \
  X(curl_free)                \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_perform)        \
  X(curl_easy_strerror)       \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_setopt)        \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_wakeup)        \
  X(curl_multi_info_read)     \
  X(curl_multi_strerror)      \
  X(curl_share_init)          \
  X(curl_share_cleanup)       \
  X(curl_share_setopt)        \
  X(curl_share_strerror)      \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_get)             \
  X(curl_url_set)             \
  X(curl_url_strerror)        \
  X(curl_mime_init)           \
  X(curl_mime_free)           \
  X(curl_mime_addpart)        \
  X(curl_mime_name)           \
  X(curl_mime_filename)       \
  X(curl_mime_data)

struct Library {
#define MOXEL_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  MOXEL_CURL_ENTRIES(MOXEL_CURL_MEMBER)
#undef MOXEL_CURL_MEMBER
  bool ok = false;
  std::string problem;
};

Library OpenLibrary() {
  Library lib;
  // By soname through the system's library path, as the dynamic linker resolved it before; never
  // closed, since handles and the library's own state live until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.problem = std::string("cannot load ") + kSoname + ": " + (why != nullptr ? why : "unknown");
  } else {
    std::string missing;
#define MOXEL_CURL_RESOLVE(name)                                         \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
  if (lib.name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    MOXEL_CURL_ENTRIES(MOXEL_CURL_RESOLVE)
#undef MOXEL_CURL_RESOLVE
    if (missing.empty()) {
      lib.ok = true;
    } else {
      lib.problem = std::string(kSoname) + " lacks " + missing;
    }
  }
  if (!lib.ok) std::fprintf(stderr, "moxel: %s\n", lib.problem.c_str());
  return lib;
}

const Library& Curl() {
  static const Library lib = OpenLibrary();
  return lib;
}

// The argument after the option, read as the type the option's number range gives it (the ranges
// are libcurl's own: long, object pointer, function pointer, curl_off_t, blob).
template <class Handle, class Option, class Code>
Code ForwardOption(Code (*fn)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(args, long));
  if (kind >= CURLOPTTYPE_OFF_T && kind < CURLOPTTYPE_BLOB) {
    return fn(handle, option, va_arg(args, curl_off_t));
  }
  return fn(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().ok ? Curl().curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (Curl().ok) Curl().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl().ok ? Curl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().ok) Curl().curl_slist_free_all(list);
}

CURL* curl_easy_init() { return Curl().ok ? Curl().curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Curl().ok) Curl().curl_easy_cleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!Curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode code = ForwardOption(Curl().curl_easy_setopt, handle, option, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!Curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every CURLINFO takes one pointer to its result
  va_end(args);
  return Curl().curl_easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  return Curl().ok ? Curl().curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().ok ? Curl().curl_easy_strerror(code) : Curl().problem.c_str();
}

CURLM* curl_multi_init() { return Curl().ok ? Curl().curl_multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().ok ? Curl().curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!Curl().ok) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode code = ForwardOption(Curl().curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl().ok ? Curl().curl_multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl().ok ? Curl().curl_multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().ok ? Curl().curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
  return Curl().ok ? Curl().curl_multi_poll(multi, extra, extra_count, timeout_ms, ready)
                   : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Curl().ok ? Curl().curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return Curl().ok ? Curl().curl_multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Curl().ok ? Curl().curl_multi_strerror(code) : Curl().problem.c_str();
}

CURLSH* curl_share_init() { return Curl().ok ? Curl().curl_share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return Curl().ok ? Curl().curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!Curl().ok) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  // What to share is an int; the lock functions and the user data are pointers.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = Curl().curl_share_setopt(share, option, va_arg(args, int));
  } else {
    code = Curl().curl_share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

const char* curl_share_strerror(CURLSHcode code) {
  return Curl().ok ? Curl().curl_share_strerror(code) : Curl().problem.c_str();
}

CURLU* curl_url() { return Curl().ok ? Curl().curl_url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (Curl().ok) Curl().curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Curl().ok ? Curl().curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().ok ? Curl().curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return Curl().ok ? Curl().curl_url_strerror(code) : Curl().problem.c_str();
}

curl_mime* curl_mime_init(CURL* handle) {
  return Curl().ok ? Curl().curl_mime_init(handle) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
  if (Curl().ok) Curl().curl_mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  return Curl().ok ? Curl().curl_mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  return Curl().ok ? Curl().curl_mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  return Curl().ok ? Curl().curl_mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  return Curl().ok ? Curl().curl_mime_data(part, data, size) : CURLE_FAILED_INIT;
}

}  // extern "C"
