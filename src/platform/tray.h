#pragma once
// The notification-area icon with its small menu. The menu's content and
// what each entry runs live in plain code here, shared by every platform.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrelinth::platform {

// Every member may be empty. OnShow, OnToggle and OnQuit always run in a task
// of their own; IsActive runs while the menu is being built.
struct TrayCallbacks {
  std::function<void()> OnShow;
  std::function<void()> OnToggle;
  std::function<void()> OnQuit;
  std::function<bool()> IsActive;
};

inline constexpr const char* kTrayBaseTooltip = "Orvantix Dovrelinth · 1.1.1.1";
inline constexpr int kTrayCmdShow = 1001;
inline constexpr int kTrayCmdToggle = 1002;
inline constexpr int kTrayCmdQuit = 1003;
// The longest tooltip the notification area shows, in UTF-16 code units.
inline constexpr std::size_t kTrayTooltipMaxUnits = 127;

struct TrayMenuItem {
  int Id = 0;  // 0 for the separator
  std::string Text;
  bool IsDefault = false;
  bool IsSeparator = false;
};

// The context menu as it opens now: show (the default item), the switch
// ("Tắt 1.1.1.1" while active, else "Bật 1.1.1.1"), a separator, quit.
std::vector<TrayMenuItem> BuildTrayMenu(const TrayCallbacks& cb);

// Runs the callback of a chosen menu command in a task of its own. 0 (menu
// dismissed), unknown ids and absent callbacks run nothing; the result tells
// whether a callback was started.
bool RunTrayCommand(int id, const TrayCallbacks& cb);

// A click on the icon: a left click or double click shows the window, a
// right click opens the menu.
enum class TrayClick { LeftUp, LeftDoubleClick, RightUp, Other };
enum class TrayClickAction { None, Show, OpenMenu };
TrayClickAction ActionForClick(TrayClick click);

// The tooltip as the notification area takes it: UTF-16, cut to 127 code
// units; a text containing a NUL gives an empty tip.
std::u16string TrayTooltipUnits(std::string_view text);
// The same cut, as UTF-8 for platforms that take UTF-8 (a surrogate pair
// split by the cut is dropped whole).
std::string TrayTooltipText(std::string_view text);

// One tray icon. SetTooltip after Close does nothing; Close is idempotent,
// returns when the icon is gone, and may be called from a callback.
class SystemTray {
 public:
  virtual ~SystemTray() = default;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void Close() = 0;
};

// Shows the icon with the tooltip. Fails where the desktop has no
// notification area; the program then runs without a tray. Whether or not
// the icon can be shown, OnShow also answers a later start's request to show
// the window (see SetShowRequestHandler).
util::Result<std::unique_ptr<SystemTray>> StartSystemTray(const std::string& tooltip,
                                                          TrayCallbacks cb);

}  // namespace dovrelinth::platform
