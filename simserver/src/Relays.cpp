// What the daemon sends the driver station when the robot program reports something through
// the bridge, and what it keeps (the alert registry and the character screen) for a driver
// station that becomes ready later. Most tags wait for the driver station's ready tag 254
// (dsPeerReady); console lines, reports and version lists do not.

#include <cstdio>
#include <utility>
#include <vector>

#include "RobotDaemonImpl.h"
#include "pyx/platform/Clock.h"

namespace pyx {

namespace {

// Erase the screen and put the cursor home.
constexpr std::string_view kClearScreenText = "\033[2J\033[H";

}  // namespace

tbc::Server::ServerCallbacks RobotDaemon::Pimpl::MakeServerCallbacks() {
  tbc::Server::ServerCallbacks cbs;
  // Console lines and reports are encoded on the listener thread: they need no daemon state
  // beyond the atomic sequence counters.
  cbs.OnConsoleLine = [this](std::string_view line, std::chrono::microseconds time) {
    SendConsoleLine(line, time);
  };
  cbs.OnErrorInfo = [this](const ErrorInfo& report, std::chrono::microseconds time) {
    SendErrorInfo(report, time);
  };
  cbs.OnProgramCrashInfo = [this](const ProgramCrashInfo& report, std::chrono::microseconds time) {
    SendProgramCrashInfo(report, time);
  };
  // The rest touches the screen or the registry and runs on the daemon loop.
  cbs.OnDisplayText = [this](std::string text) {
    Post([this, text = std::move(text)] { UpdateDisplay(text); });
  };
  cbs.OnAlertText = [this](uint64_t alertId, std::string text) {
    Post([this, alertId, text = std::move(text)]() mutable {
      SendAlertText(alertId, std::move(text));
    });
  };
  cbs.OnAlertActive = [this](uint64_t alertId, uint64_t value) {
    Post([this, alertId, value] { SendAlertActive(alertId, value); });
  };
  cbs.OnAlertAdded = [this](uint64_t alertId, std::string key) {
    Post([this, alertId, key = std::move(key)]() mutable {
      SendAlertAdded(alertId, std::move(key));
    });
  };
  cbs.OnAlertTextRemoved = [this](uint64_t alertId) {
    Post([this, alertId] { RemoveAlertText(alertId); });
  };
  cbs.OnAlertActiveRemoved = [this](uint64_t alertId) {
    Post([this, alertId] { RemoveAlertActive(alertId); });
  };
  cbs.OnUserCodeReady = [this] { Post([this] { SendOpModeOptions(); }); };
  cbs.OnRobotProgramConnection = [this](bool connected) {
    Post([this, connected] { OnRobotProgramConnection(connected); });
  };
  return cbs;
}

// ---- Console lines and reports (listener thread) -----------------------------------------------

void RobotDaemon::Pimpl::SendConsoleLine(std::string_view text, std::chrono::microseconds time) {
  auto send = [&](std::string_view line) {
    const uint16_t sequence = consoleSequence.fetch_add(1);
    return SendToConsoles(
        [&](auto& out) { EncodeConsoleLineTag(out, line, time.count(), sequence); });
  };
  if (consoleLinesDropped != 0) {
    // The count goes where the dropped lines would have been, so the viewer sees the gap.
    char notice[64];
    const int size = std::snprintf(notice, sizeof(notice), "%llu console lines dropped",
                                   static_cast<unsigned long long>(consoleLinesDropped));
    if (!send(std::string_view(notice, static_cast<size_t>(size)))) {
      ++consoleLinesDropped;
      return;
    }
    consoleLinesDropped = 0;
  }
  if (!send(text)) ++consoleLinesDropped;
}

void RobotDaemon::Pimpl::SendErrorInfo(const ErrorInfo& report, std::chrono::microseconds time) {
  const uint16_t sequence = errorSequence.fetch_add(1);
  SendToConsoles(
      [&](auto& out) { return EncodeErrorInfoTag(out, report, time.count(), sequence); });
}

void RobotDaemon::Pimpl::SendProgramCrashInfo(const ProgramCrashInfo& report,
                                              std::chrono::microseconds time) {
  SendToDs([&](auto& out) { return EncodeProgramCrashInfoTag(out, report, time.count()); });
}

// ---- Display -------------------------------------------------------------------------------

void RobotDaemon::Pimpl::UpdateDisplay(std::string_view text) {
  {
    std::scoped_lock lock{stateMutex};
    screen->Feed(text);
  }
  if (!dsPeerReady.load() || text.empty()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeDisplayTags(out, text); });
}

void RobotDaemon::Pimpl::ClearDisplay() { UpdateDisplay(kClearScreenText); }

void RobotDaemon::Pimpl::SendDisplayScreen() {
  if (!dsPeerReady.load()) {
    return;
  }
  std::string rendered;
  {
    std::scoped_lock lock{stateMutex};
    rendered = screen->Render();
  }
  SendToDs([&](auto& out) { EncodeDisplayTags(out, rendered); });
}

// ---- Alerts ----------------------------------------------------------------------------------

void RobotDaemon::Pimpl::SendAlertAdded(uint64_t alertId, std::string key) {
  std::string sent;
  {
    std::scoped_lock lock{stateMutex};
    AlertEntry& entry = alerts[alertId];
    entry.key = std::move(key);
    entry.hasKey = true;
    sent = entry.key;
  }
  if (!dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeAlertAddedTag(out, alertId, sent); });
}

void RobotDaemon::Pimpl::SendAlertText(uint64_t alertId, std::string text) {
  std::string sent;
  {
    std::scoped_lock lock{stateMutex};
    AlertEntry& entry = alerts[alertId];
    entry.text = std::move(text);
    entry.hasText = true;
    sent = entry.text;
  }
  if (!dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeAlertTextTag(out, alertId, sent); });
}

void RobotDaemon::Pimpl::SendAlertActive(uint64_t alertId, uint64_t value) {
  {
    std::scoped_lock lock{stateMutex};
    AlertEntry& entry = alerts[alertId];
    entry.activeValue = value;
    entry.hasActive = true;
  }
  if (!dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeAlertActiveTag(out, alertId, value); });
}

namespace {

// Forgets one half of an alert (its text or its active value); the entry goes once both are
// gone. True when the removal is to be announced: the entry is gone now or never existed.
bool ForgetAlertPart(std::unordered_map<uint64_t, AlertEntry>& alerts, uint64_t alertId,
                     bool AlertEntry::*forgotten, bool AlertEntry::*other) {
  auto it = alerts.find(alertId);
  if (it == alerts.end()) {
    return true;
  }
  it->second.*forgotten = false;
  if (it->second.*other) {
    return false;
  }
  alerts.erase(it);
  return true;
}

}  // namespace

void RobotDaemon::Pimpl::RemoveAlertText(uint64_t alertId) {
  bool announce = false;
  {
    std::scoped_lock lock{stateMutex};
    announce = ForgetAlertPart(alerts, alertId, &AlertEntry::hasText, &AlertEntry::hasActive);
  }
  if (!announce || !dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeAlertRemovedTag(out, alertId); });
}

void RobotDaemon::Pimpl::RemoveAlertActive(uint64_t alertId) {
  bool announce = false;
  {
    std::scoped_lock lock{stateMutex};
    announce = ForgetAlertPart(alerts, alertId, &AlertEntry::hasActive, &AlertEntry::hasText);
  }
  if (!announce || !dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { EncodeAlertRemovedTag(out, alertId); });
}

void RobotDaemon::Pimpl::ResendAlerts() {
  if (!dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) {
    std::scoped_lock lock{stateMutex};
    for (const auto& [alertId, entry] : alerts) {
      if (entry.hasKey) {
        EncodeAlertAddedTag(out, alertId, entry.key);
      }
      if (entry.hasText) {
        EncodeAlertTextTag(out, alertId, entry.text);
      }
      if (entry.hasActive) {
        EncodeAlertActiveTag(out, alertId, entry.activeValue);
      }
    }
    return !alerts.empty();
  });
}

// ---- Uptime, op modes, versions ------------------------------------------------------------

void RobotDaemon::Pimpl::OnRobotProgramConnection(bool connected) {
  if (connected) {
    programStartUs.store(util::NowMicros());
  } else {
    programStartUs.store(0);
    ClearDisplay();
  }
  SendUptime();
}

RobotDaemon::Pimpl::Uptimes RobotDaemon::Pimpl::CurrentUptimes() const {
  // The start time first: a program connecting on another loop stores a newer start, which
  // must not lie after the clock reading it is subtracted from.
  const uint64_t programStart = programStartUs.load();
  const uint64_t now = util::NowMicros();
  return {now - daemonStartUs, programStart != 0 ? now - programStart : 0};
}

void RobotDaemon::Pimpl::SendUptime() {
  if (!dsPeerReady.load()) {
    return;
  }
  const Uptimes uptimes = CurrentUptimes();
  SendToDs([&](auto& out) { EncodeUptimeTag(out, uptimes.daemonUs, uptimes.programUs); });
}

void RobotDaemon::Pimpl::SendOpModeOptions() {
  if (!dsPeerReady.load()) {
    return;
  }
  SendToDs([&](auto& out) { return server.WriteOpModeOptions(out); });
}

void RobotDaemon::Pimpl::SendVersions(bool full) {
  SendToDs([&](auto& out) {
    if (full) {
      EncodeDeviceVersionTag(out, kControllerDeviceType, 0, "Robot Controller", imageVersion);
      server.WriteVersions(out, true);
      EncodeDeviceVersionTag(out, 0, 0, "", "");
    } else {
      EncodeShortVersionTag(out, "Controller Image", imageVersion);
      server.WriteVersions(out, false);
      EncodeShortVersionTag(out, "", "");
    }
  });
}

}  // namespace pyx
