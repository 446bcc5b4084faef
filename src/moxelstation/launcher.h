// The companion game launcher Moxel-Station: where to get it, whether it is
// installed, and starting it. It is found only through its entry in the shared
// library index, never by searching the disk.
#pragma once

#include <string>
#include <string_view>

namespace moxel::moxelstation {

// The launcher's landing page for a language text ("pt-BR", "EN-us", ...);
// anything unknown gets the Portuguese page.
std::string URL(std::string_view idioma);

// Whether the index names a launcher executable that exists and is not a folder.
// An unreadable or missing index means no launcher.
bool Instalado();

// Starts the launcher in a session of its own, with no arguments and its own
// folder as working folder, and returns at once without keeping any hold on it.
// False when there is no launcher, the executable is refused or the start fails.
bool Abrir();

}  // namespace moxel::moxelstation
