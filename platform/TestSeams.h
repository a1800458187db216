// The platform layer's process-wide test seams: each points a service at a fixture instead of the system.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace platform::testing {

// Points machineFacts() at a fixture tree laid out like the running system's root; "/" (or an
// empty text) puts the running system back.
void setMachineFactsRoot(const std::string& root);

// Where consoleUser() reads the login manager's seat and session state; an empty folder
// restores the system's.
void setSessionStateFolder(const std::string& folder);

// Shortens how long the program waits for the disk-image tool; a zero limit restores
// kDiskImageToolTimeLimit.
void setDiskImageToolTimeLimit(std::chrono::milliseconds limit);

// Called with the path of each folder ConsoleUserFiles makes in a home it guards, right
// after it is made and before it is opened, on the making thread (still with that user's
// identity); an empty hook removes it.
void setConsoleUserFolderMadeHook(std::function<void(const std::string& path)> hook);

}  // namespace platform::testing
