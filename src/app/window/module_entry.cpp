// The window module's one exported symbol; everything else in it stays hidden.
#include <memory>
#include <string>

#include "app/window/window.h"
#include "app/window_module.h"

namespace {

moxel::Result<std::unique_ptr<moxel::app::Window>> CreateWindow(const std::string& app_id) {
  auto created = moxel::app::DesktopApp::Create(app_id);
  if (!created) return moxel::Fail(created.error());
  return std::unique_ptr<moxel::app::Window>(std::move(*created));
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const moxel::app::WindowModule moxel_window_module{moxel::app::kWindowModuleAbi, &CreateWindow};
