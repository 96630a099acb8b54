#pragma once

namespace quarvo::shell {

// The script the shell runs in the page before any of the page's own scripts: the invoke bridge
// (window.__QUARVO__), event delivery, the link rule, alert and confirm, and the drag regions.
extern const char* const kBridgeScript;

}  // namespace quarvo::shell
