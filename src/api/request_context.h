// The context endpoint handlers work under.
#pragma once

#include "base/context.h"

namespace moxel::api {

// A child of the application context for one request, cancelled when the request ends so that
// nothing the handler started under it outlives the reply by accident.
class RequestContext {
 public:
  explicit RequestContext(const Context& app_ctx) : ctx_(Context::WithCancel(app_ctx)) {}
  ~RequestContext() { ctx_.Cancel(); }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  const Context& Get() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace moxel::api
