/*
 * Reads the WAN's state out of a status reply, settles which state a tunnel counts as running
 * with, and keeps that state as five lines of text. TunnelWan joins a parsed reply with the
 * session's route, FormatWanRecord and ParseWanRecord carry a state through text, and WanChanged
 * sets one state against another. The functions do no I/O and share no state.
 */
#include "internal/service/wan.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/state/instance.h"

namespace ketctl::service {

std::optional<WanState> ParseInterfaceStatus(std::string_view text) {
  // Malformed text gives a discarded value instead of a throw; that is no object either, so it
  // leaves by the next line.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto up = j.find("up");
  if (up == j.end() || !up->is_boolean() || !up->get<bool>()) return std::nullopt;
  WanState w;
  // From here on a missing or mistyped part only leaves its field empty: {"up": true} alone gives
  // an empty WanState, not nullopt.
  if (const auto a = j.find("ipv4-address"); a != j.end() && a->is_array() && !a->empty()) {
    const auto& first = (*a)[0];
    if (first.is_object()) {
      if (const auto addr = first.find("address"); addr != first.end() && addr->is_string()) {
        w.address = addr->get<std::string>();
      }
    }
  }
  if (const auto routes = j.find("route"); routes != j.end() && routes->is_array()) {
    for (const auto& r : *routes) {
      if (!r.is_object() || r.contains("table")) continue;
      const auto target = r.find("target");
      const auto mask = r.find("mask");
      const auto hop = r.find("nexthop");
      if (target == r.end() || !target->is_string() || target->get<std::string>() != "0.0.0.0") continue;
      // A route without a mask still counts as a default route; one whose mask is the string "0"
      // does not.
      if (mask != r.end() && !(mask->is_number_integer() && mask->get<int>() == 0)) continue;
      if (hop == r.end() || !hop->is_string()) continue;
      w.gateway = hop->get<std::string>();
      break;
    }
  }
  if (const auto dev = j.find("l3_device"); dev != j.end() && dev->is_string()) {
    w.device = dev->get<std::string>();
  }
  return w;
}

namespace {

// A value in the record stands alone on its line.
std::string oneLine(const std::string& v) {
  // A value with a line break is dropped whole, since the extra line would make ParseWanRecord
  // refuse the entire record.
  return v.find_first_of("\r\n") == std::string::npos ? v : std::string();
}

}  // namespace

std::string FormatWanRecord(const WanRecord& record) {
  return "ketctl-wan 1\nowner " + std::to_string(record.owner) + " " + record.owner_start +
         "\naddress " + oneLine(record.wan.address) + "\ngateway " + oneLine(record.wan.gateway) +
         "\ndevice " + oneLine(record.wan.device) + "\n";
}

std::optional<WanRecord> ParseWanRecord(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 5 || lines[0] != "ketctl-wan 1") return std::nullopt;
  const auto owner = base::Split(lines[1], " ");
  if (owner.size() != 3 || owner[0] != "owner") return std::nullopt;
  const auto pid = state::ParsePid(owner[1]);
  if (!pid) return std::nullopt;
  WanRecord r;
  r.owner = *pid;
  r.owner_start = std::string(owner[2]);
  const auto value = [&](std::size_t i, std::string_view key, std::string& out) {
    // The rest of the line is taken as it is: "address a b" gives "a b", and "gateway " gives an
    // empty value.
    if (!base::HasPrefix(lines[i], std::string(key) + " ")) return false;
    out = std::string(lines[i].substr(key.size() + 1));
    return true;
  };
  if (!value(2, "address", r.wan.address) || !value(3, "gateway", r.wan.gateway) ||
      !value(4, "device", r.wan.device)) {
    return std::nullopt;
  }
  return r;
}

WanState TunnelWan(const std::optional<WanState>& reported, const std::string& session_gateway,
                   const std::string& session_device) {
  // With no report w.gateway is empty, so the session's gateway is not taken below, while its
  // device is.
  WanState w = reported ? *reported : WanState{};
  if (!session_device.empty() && session_device != w.device) w.device = session_device;
  if (!session_gateway.empty() && !w.gateway.empty() && session_gateway != w.gateway) {
    w.gateway = session_gateway;
  }
  return w;
}

bool WanChanged(const std::optional<WanState>& now, const std::optional<WanState>& running) {
  // This test comes first, so a WAN that is down asks for no restart even when no tunnel runs.
  if (!now) return false;
  if (!running) return true;
  return *now != *running;
}

}  // namespace ketctl::service
