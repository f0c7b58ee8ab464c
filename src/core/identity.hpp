// The application's identity, fixed when the program is built.
#pragma once

namespace kelmar {

inline constexpr const char* kProductName = "Kelmar";
inline constexpr const char* kAppVersion = "0.8.4";
inline constexpr const char* kAppIdentifier = "com.orvaneworks.kelmar2";
inline constexpr const char* kPackageName = "kelmar";
inline constexpr const char* kAppDescription = "PTZ shading control";
inline constexpr const char* kAppAuthors = "Orvane Works";

}  // namespace kelmar
