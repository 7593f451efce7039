// Commands about the daemon's verified masternode list and quorums: how far it is, the
// masternodes in it, and starting it again from scratch. Each needs a running daemon.
#include <cmath>

#include <boost/asio/awaitable.hpp>

#include "core/p2p/mn_list.h"
#include "core/p2p/p2p_enums.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/daemon.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

MNList &mn_list_of(Commands &c) {
  if (!c.daemon()) refuse_offline();
  MNList *list = c.daemon()->mn_list();
  if (!list) throw CommandError("the daemon runs without a network");
  return *list;
}

const char *state_text(ProTxState state) {
  switch (state) {
    case ZEP3_ENABLED:
      return "enabled";
    case ZEP3_DISABLED:
      return "disabled";
    default:
      return "unknown";
  }
}

awaitable<json::Value> cmd_getmnlist(Commands &c, CommandArgs &) {
  MNList &list = mn_list_of(c);
  // One snapshot for the counts, so they belong to the same block.
  const std::shared_ptr<const MNListState> s = list.snapshot();
  json::Object quorums;
  for (const auto &[key, quorum] : s->quorums) {
    const std::string name = enum_text<LLMQType>(key.first);
    const json::Value *seen = quorums.find(name);
    quorums.set(name, (seen ? seen->as_int() : 0) + 1);
  }
  json::Object info;
  info.set("source", list.zuno_net_enabled() ? "peers" : "index server");
  info.set("load_mns", list.load_mns());
  info.set("local_height", static_cast<int64_t>(list.local_height()));
  info.set("protx_height", static_cast<int64_t>(s->protx_height));
  info.set("llmq_height", static_cast<int64_t>(s->llmq_human_height()));
  info.set("state", state_text(s->protx_state));
  info.set("protx_loading", list.protx_loading());
  info.set("llmq_loading", list.llmq_loading());
  info.set("protx_ready", list.protx_ready());
  info.set("llmq_ready", list.llmq_ready());
  info.set("protx_info", std::to_string(static_cast<int>(std::floor(list.protx_info_completeness() * 100))) + "%");
  info.set("masternodes", static_cast<int64_t>(s->protx_mns.size()));
  info.set("valid_masternodes", static_cast<int64_t>(s->valid_count()));
  info.set("quorums", json::Value(std::move(quorums)));
  co_return json::Value(std::move(info));
}

awaitable<json::Value> cmd_listmasternodes(Commands &c, CommandArgs &args) {
  MNList &list = mn_list_of(c);
  const json::Value *valid_flag = args.get("valid_only");
  const bool valid_only = valid_flag && valid_flag->is_bool() && valid_flag->as_bool();
  const std::shared_ptr<const MNListState> s = list.snapshot();
  std::map<std::string, std::string> collateral;  // registration hash -> outpoint
  for (const auto &[outpoint, protx_hash] : list.mns_outpoints()) collateral[protx_hash] = outpoint;
  json::Array out;
  for (const auto &[hash, item] : s->protx_mns) {
    if (valid_only && !item.entry.isValid) continue;
    json::Value record = item.entry.to_record();
    const auto it = collateral.find(record.at("proRegTxHash").as_string());
    record.as_object().set("collateral", it == collateral.end() ? json::Value() : json::Value(it->second));
    out.push_back(std::move(record));
  }
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_resetmnlist(Commands &c, CommandArgs &) {
  mn_list_of(c).reset();
  co_return json::Value(true);
}

}  // namespace

void register_masternode_list_commands(std::map<std::string, Command> &table) {
  auto add = [&](std::string name, std::string description, std::vector<std::string> params,
                 std::vector<std::pair<std::string, json::Value>> options, CommandFn fn) {
    Command c = make_command(std::move(name), "n", std::move(description), std::move(params), std::move(options),
                             std::move(fn));
    table.emplace(c.name, std::move(c));
  };
  add("getmnlist",
      "Show the state of the verified masternode list. Where it comes from, the local, list and quorum heights, "
      "whether it is loading or ready, how many masternode details are known, and the number of masternodes, "
      "valid masternodes and quorums of each type.",
      {}, {}, cmd_getmnlist);
  add("listmasternodes",
      "List the masternodes of the verified list. Each with its registration hash, address, operator key, voting "
      "address, whether it is valid, and its collateral once its details are known. With --valid_only, only the "
      "valid ones.",
      {}, {{"valid_only", false}}, cmd_listmasternodes);
  add("resetmnlist",
      "Forget the masternode list, the quorums and the masternode details, and download them again from the "
      "network.",
      {}, {}, cmd_resetmnlist);
}

}  // namespace halvoren
