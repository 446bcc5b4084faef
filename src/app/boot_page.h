// The window's first page: a dark placeholder whose script replaces its location with the
// interface address, so the window shows something before the interface has loaded.
#pragma once

#include <string>
#include <string_view>

namespace moxel::app {

// The boot page for `url`, as UTF-8 HTML. The address enters the script only as a quoted
// JavaScript string literal (see JsStringLiteral), so no address can end the script or the
// string early.
std::string RenderBootPage(std::string_view url);

// `text` as a double-quoted JavaScript string literal that is also safe inside an HTML <script>
// element: \ " ' < > &, control characters, U+2028 and U+2029 are written as \uXXXX. Other
// bytes are copied unchanged.
std::string JsStringLiteral(std::string_view text);

}  // namespace moxel::app
