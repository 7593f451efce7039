// Commands about the daemon's own connections to Zuno full nodes: their state, the
// connected peers, the sporks they sent and the ban list. Each needs a running daemon.
#include <boost/asio/awaitable.hpp>

#include "core/p2p/zuno_net.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/daemon.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// Every command here reaches the network only through this, so each reports a missing daemon
// through refuse_offline and a daemon without a network through the same CommandError, before
// reading any state.
ZunoNet &zuno_net_of(Commands &c) {
  if (!c.daemon()) refuse_offline();
  ZunoNet *net = c.daemon()->zuno_net();
  if (!net) throw CommandError("the daemon runs without a network");
  return *net;
}

// Wall-clock seconds since the Unix epoch, truncated to whole seconds; getsporks passes it to the
// spork table.
int64_t now_seconds_utc() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies each string into a JSON array in the same order; an empty vector gives an empty array.
json::Value string_list(const std::vector<std::string> &items) {
  json::Array out;
  for (const std::string &s : items) out.push_back(s);
  return out;
}

awaitable<json::Value> cmd_getzunonet(Commands &c, CommandArgs &) {
  ZunoNet &net = zuno_net_of(c);
  json::Object info;
  info.set("enabled", net.enabled());
  info.set("running", net.running());
  info.set("max_peers", static_cast<int64_t>(net.max_peers()));
  info.set("use_static_peers", net.use_static_peers());
  info.set("static_peers", string_list(net.static_peers()));
  // "connected" counts the entries peers_info returns, while "connected_or_connecting" comes from
  // peers_total(), so the two can differ; sizes are cast to int64_t to fit json::Value.
  info.set("connected", static_cast<int64_t>(net.peers_info().size()));
  info.set("connected_or_connecting", static_cast<int64_t>(net.peers_total()));
  info.set("found_peers", static_cast<int64_t>(net.found_peers().size()));
  info.set("banned", static_cast<int64_t>(net.banlist().size()));
  info.set("read_bytes", static_cast<int64_t>(net.read_bytes()));
  info.set("write_bytes", static_cast<int64_t>(net.write_bytes()));
  info.set("recent_islocks", static_cast<int64_t>(net.recent_islocks_count()));
  info.set("spork_address", net.params().spork_address);
  co_return info;
}

awaitable<json::Value> cmd_getzunopeers(Commands &c, CommandArgs &) {
  json::Array out;
  for (const ZunoPeerInfo &p : zuno_net_of(c).peers_info()) {
    json::Object o;
    o.set("peer", p.peer);
    o.set("user_agent", p.user_agent);
    o.set("version", static_cast<int64_t>(p.version));
    o.set("height", static_cast<int64_t>(p.start_height));
    // A peer without a measured ping yields JSON null instead of a number, so clients must accept
    // both.
    o.set("ping_ms", p.ping_ms ? json::Value(*p.ping_ms) : json::Value());
    o.set("read_bytes", static_cast<int64_t>(p.read_bytes));
    o.set("write_bytes", static_cast<int64_t>(p.write_bytes));
    out.push_back(std::move(o));
  }
  co_return out;
}

awaitable<json::Value> cmd_getsporks(Commands &c, CommandArgs &) {
  // The time is read at each call, so whatever as_dict derives from it reflects the moment of the
  // request.
  co_return zuno_net_of(c).sporks().as_dict(now_seconds_utc());
}

awaitable<json::Value> cmd_getbanlist(Commands &c, CommandArgs &) { co_return zuno_net_of(c).banlist().to_json(); }

awaitable<json::Value> cmd_unbanpeer(Commands &c, CommandArgs &args) {
  const std::string peer = text_arg(args, "peer");
  // remove_banned_peer answers false when the peer was not on the list; unbanpeer for a peer never
  // banned fails with "peer not banned: " followed by the peer text.
  if (!zuno_net_of(c).remove_banned_peer(peer)) throw CommandError("peer not banned: " + peer);
  co_return json::Value(true);
}

awaitable<json::Value> cmd_disconnectpeer(Commands &c, CommandArgs &args) {
  const std::string peer = text_arg(args, "peer");
  const json::Value *ban = args.get("ban");
  // Only a JSON boolean true counts as banning. An absent option, false, or a value of another
  // type, such as the string "true", passes no reason.
  const bool banning = ban && ban->is_bool() && ban->as_bool();
  const std::optional<std::string> reason = banning ? std::optional<std::string>("ban from command line") : std::nullopt;
  // The text "ban from command line" reaches disconnect_peer only when banning; false from it
  // means the peer was not connected.
  if (!zuno_net_of(c).disconnect_peer(peer, reason)) throw CommandError("peer not connected: " + peer);
  co_return json::Value(true);
}

}  // namespace

void register_peer_commands(std::map<std::string, Command> &table) {
  // Every command here gets the same "n" string. emplace keeps the first entry for a name already
  // in the table, so registering a name twice leaves the earlier command.
  auto add = [&](std::string name, std::string description, std::vector<std::string> params,
                 std::vector<std::pair<std::string, json::Value>> options, CommandFn fn) {
    Command c = make_command(std::move(name), "n", std::move(description), std::move(params), std::move(options),
                             std::move(fn));
    table.emplace(c.name, std::move(c));
  };
  add("getzunonet", "Show the state of the Zuno peer network. Whether it runs, the peer target, static peers, "
                    "connected and known peers, traffic and the spork address.",
      {}, {}, cmd_getzunonet);
  add("getzunopeers", "List the connected Zuno peers. Each with its user agent, protocol version, height, ping time "
                      "and traffic.",
      {}, {}, cmd_getzunopeers);
  add("getsporks", "List the sporks. Each with its name, value, whether it is active and whether it still has its "
                   "built-in value.",
      {}, {}, cmd_getsporks);
  add("getbanlist", "List the banned Zuno peers. Each with the ban time, the reason, the end of the ban and the "
                    "peer's user agent.",
      {}, {}, cmd_getbanlist);
  add("unbanpeer", "Remove a peer from the ban list.", {"peer"}, {}, cmd_unbanpeer);
  // The "ban" option defaults to false, so a call without --ban reads as no ban in
  // cmd_disconnectpeer.
  add("disconnectpeer", "Disconnect a connected Zuno peer. With --ban it is also banned.", {"peer"}, {{"ban", false}},
      cmd_disconnectpeer);
}

}  // namespace halvoren
