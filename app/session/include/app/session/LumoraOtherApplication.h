#pragma once

// The maker's other application, as the device list names its sessions.

#include <array>

namespace kivo::session::otherapplication {

// The client ids its sessions carry.
inline constexpr std::array<const char*, 2> clientIDs = {"quorvia-voice-ios", "quorvia-voice-android"};

// Its display name (a key of the package's texts).
inline constexpr const char* displayName = "Quorvia Voice Translator";

// Device names that are really its product names, not names a user gave a device.
inline constexpr std::array<const char*, 2> placeholderNames = {"Quorvia Voice", "Voice Translator by Quorvia"};

} // namespace kivo::session::otherapplication
