#pragma once
// The two process-wide, set-once values every part reads: DATA_ROOT, the folder under which all
// of the program's state lives, and APP_HANDLE, through which every event reaches the windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvo::core {

// DATA_ROOT's value, or the empty path while it is unset (a name appended to it is then relative
// to the working folder).
std::filesystem::path data_root();

// Sets DATA_ROOT once; false (and no change) when it is already set.
bool set_data_root(std::filesystem::path root);

// The running application as the core sees it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with its JSON payload to every window. May be called from any thread; must not
  // throw (a failed delivery is dropped).
  virtual void emit_to_all(std::string_view event, const std::string& payload_json) = 0;
};

// Sets APP_HANDLE once; false when it is already set. The handle must live until the process ends.
bool set_app_handle(AppHandle* handle);
AppHandle* app_handle();

// Emits an event through APP_HANDLE to every window; dropped while the handle is unset. Never
// fails towards the caller.
void emit(std::string_view event, const std::string& payload_json);

namespace testing {
// Clears both cells so that a test can set them again.
void reset_data_root();
void reset_app_handle();
}  // namespace testing

}  // namespace quarvo::core
