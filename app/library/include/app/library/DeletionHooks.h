#pragma once

// Hooks of a project deletion that other services install, with safe defaults.

#include "base/Uuid.h"

#include <functional>

namespace kivo::library {

class MediaLibrary;

// Stops every upload of the project. Does nothing until the upload service installs its own.
std::function<void(const base::Uuid& projectID)>& uploadCancellation();

// Starts the deletion drain without waiting for it. By default: the drain over the library's own disk
// store with the cloud job deleter.
std::function<void(MediaLibrary& library)>& deletionDrainStarter();

} // namespace kivo::library
