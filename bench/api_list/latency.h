// One keep-alive client sending GET requests at a steady rate; prints the median and the 99th
// percentile in milliseconds, the number of replies and the size of the last reply's body.
#pragma once

#include <string>

namespace bench {

// Exit status: 0, or 2 when a request could not be made or a reply was not a 200.
int RunLatency(int port, const std::string& path, double rate, double seconds);

}  // namespace bench
