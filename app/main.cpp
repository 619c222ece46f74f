#include "zeilgrad.h"

// The installed build (make install, make deb) keeps its settings in the user's configuration
// folder; the build in the checkout keeps them beside itself.
#if ZG_INSTALLED_LAYOUT
constexpr SettingsPlace SETTINGS_PLACE = SettingsPlace::USER_FOLDER;
#else
constexpr SettingsPlace SETTINGS_PLACE = SettingsPlace::BESIDE_PROGRAM;
#endif

int main(int argc, char** argv) { return zeilgrad_main(argc, argv, SETTINGS_PLACE); }
