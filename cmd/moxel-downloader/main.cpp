// The program takes no arguments; everything it needs comes from the environment.
#include "app/run_desktop.h"

int main() { return moxel::app::RunDesktop(); }
