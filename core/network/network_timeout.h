// Time limits for requests to index servers, in seconds. A request's kind picks the
// row; the column relaxes the limits (a slow proxy such as Tor, or a user who asked
// for patience).
#pragma once

namespace halvoren {

enum class NetworkTimeoutKind { Generic, Urgent };
enum class TimeoutColumn { NORMAL, RELAXED, MOST_RELAXED };

constexpr int network_timeout_seconds(NetworkTimeoutKind kind, TimeoutColumn column) {
  const bool urgent = kind == NetworkTimeoutKind::Urgent;
  switch (column) {
    case TimeoutColumn::NORMAL:
      return urgent ? 10 : 30;
    case TimeoutColumn::RELAXED:
      return urgent ? 20 : 45;
    case TimeoutColumn::MOST_RELAXED:
      return urgent ? 60 : 600;
  }
  return urgent ? 10 : 30;
}

}  // namespace halvoren
