/*
 * Builds the tray's context menu, dispatches a chosen command or icon click to its action, and
 * converts tooltip text to the UTF-16 form the notification area takes. BuildTrayMenu reads
 * IsActive each time the menu opens, so the toggle's label follows the current state.
 * TrayTooltipText is built on TrayTooltipUnits, so both forms are cut at the same point.
 */
#include "platform/instance.h"
#include "platform/tray.h"
#include "util/format.h"

namespace dovrelinth::platform {

std::vector<TrayMenuItem> BuildTrayMenu(const TrayCallbacks& cb) {
  // An empty IsActive counts as inactive, so the toggle then shows the switch-on label.
  const bool active = cb.IsActive && cb.IsActive();
  return {
      {kTrayCmdShow, "Mở Orvantix Dovrelinth", true, false},
      {kTrayCmdToggle, active ? "Tắt 1.1.1.1" : "Bật 1.1.1.1", false, false},
      {0, "", false, true},
      {kTrayCmdQuit, "Thoát hoàn toàn", false, false},
  };
}

bool RunTrayCommand(int id, const TrayCallbacks& cb) {
  // Points at the member instead of copying it; the switch only picks which callback to start.
  const std::function<void()>* fn = nullptr;
  switch (id) {
    case kTrayCmdShow:
      fn = &cb.OnShow;
      break;
    case kTrayCmdToggle:
      fn = &cb.OnToggle;
      break;
    case kTrayCmdQuit:
      fn = &cb.OnQuit;
      break;
    default:
      return false;
  }
  // A known id whose callback is empty starts nothing and reports false, the same as an unknown
  // id.
  if (!*fn) return false;
  RunInTask(*fn);
  return true;
}

TrayClickAction ActionForClick(TrayClick click) {
  switch (click) {
    case TrayClick::LeftUp:
    case TrayClick::LeftDoubleClick:
      return TrayClickAction::Show;
    case TrayClick::RightUp:
      return TrayClickAction::OpenMenu;
    default:
      return TrayClickAction::None;
  }
}

std::u16string TrayTooltipUnits(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  std::u16string out;
  // The loop stops once 127 units exist, so text past the cut is never decoded.
  for (std::size_t i = 0; i < text.size() && out.size() < kTrayTooltipMaxUnits;) {
    std::size_t len = 0;
    const char32_t r = util::DecodeRune(text, i, len);
    i += len;
    // Runes from 0x10000 up become a surrogate pair: U+1F600 gives v 0xF600, high 0xD800+0x3D =
    // 0xD83D, low 0xDC00+0x200 = 0xDE00.
    if (r >= 0x10000) {
      const char32_t v = r - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  // With 126 units out, a pair makes 128; cutting back to 127 leaves a lone high surrogate, which
  // TrayTooltipText later drops.
  if (out.size() > kTrayTooltipMaxUnits) out.resize(kTrayTooltipMaxUnits);
  return out;
}

std::string TrayTooltipText(std::string_view text) {
  const std::u16string units = TrayTooltipUnits(text);
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) break;  // half a pair left by the cut
      const char32_t r = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      util::AppendRune(out, r);
      ++i;
    } else {
      util::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace dovrelinth::platform
