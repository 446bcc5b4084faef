#pragma once

namespace moxel::http {

// libcurl's process-wide set-up, done once before the first handle is made.
// Every user of libcurl calls this instead of curl_global_init.
void InitCurlOnce();

}  // namespace moxel::http
