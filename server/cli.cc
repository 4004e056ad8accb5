/*
 * Runs the divi-server command line. Parse splits the arguments into --name options and positional
 * words. RunCommand sends a lone "serve" to Serve, which starts the control server and, if asked,
 * the provider and relay servers, then blocks until SIGINT or SIGTERM. Any other words go to
 * Admin, which opens the state file itself and matches exact word counts. Syntax errors print the
 * usage text with status 2, and failed commands print "divi-server: " and the message with status
 * 1.
 */
#include "server/cli.h"

#include <signal.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "server/control/control_server.h"
#include "server/control/store.h"
#include "server/provider/provider_server.h"
#include "server/relay/relay_server.h"

namespace divi::server {

namespace {

constexpr char kUsage[] =
    "usage: divi-server [--db PATH] COMMAND\n"
    "  serve [--listen HOST:PORT]           run the control server (default 0.0.0.0:9000)\n"
    "        [--provider-listen HOST:PORT --provider-cert PEM --provider-key PEM]\n"
    "                                       and the HTTPS provider server beside it\n"
    "        [--relay-listen MULTIADDR [--relay-key PATH]]\n"
    "                                       and a circuit relay (key kept in PATH, made if missing)\n"
    "  network create NAME CIDR             prints the new network's UUID and identifier\n"
    "  network list\n"
    "  members NETWORK                      state, address and peer ID of each member\n"
    "  route add NETWORK CIDR MEMBER        MEMBER: node id, member address or peer ID\n"
    "  route del NETWORK CIDR\n"
    "  route list NETWORK\n"
    "NETWORK is a UUID, identifier or name. The state file defaults to $DIVI_SERVER_DB or\n"
    "./divi-server.db.\n";

// db is the state file path. options holds the recognized options by name, so a repeated option
// keeps its last value. words keeps the positional arguments in order.
struct Invocation {
  std::string db;
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
};

bool Parse(const std::vector<std::string>& args, Invocation* inv, std::ostream& err) {
  const char* env = std::getenv("DIVI_SERVER_DB");
  // An empty DIVI_SERVER_DB counts as unset.
  inv->db = env && *env ? env : "divi-server.db";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only arguments starting with "--" are options, so options and words can interleave, and "-x"
    // is a word.
    if (a.rfind("--", 0) != 0) {
      inv->words.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    // Both "--db=PATH" and "--db PATH" work. The separate form takes the next argument even if it
    // starts with "--", so "--listen --db" sets listen to "--db".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      // A trailing option with no value makes the whole command a usage error.
      fmt::print(err, "option --{} needs a value\n", name);
      return false;
    }
    if (name == "db") {
      inv->db = value;
    } else if (name == "listen" || name == "provider-listen" || name == "provider-cert" ||
               name == "provider-key" || name == "relay-listen" || name == "relay-key") {
      inv->options[name] = value;
    } else {
      fmt::print(err, "unknown option --{}\n", name);
      return false;
    }
  }
  return true;
}

// Prints the error and gives status 1, which callers return as the exit status.
int Fail(std::ostream& err, const Error& e) {
  fmt::print(err, "divi-server: {}\n", e.message());
  return 1;
}

int Serve(const Invocation& inv, std::ostream& out, std::ostream& err) {
  ControlServerOptions options;
  options.db_path = inv.db;
  // Without --listen, ControlServerOptions keeps its default listen address.
  if (auto it = inv.options.find("listen"); it != inv.options.end()) options.listen = it->second;

  // Signals are taken by sigwait below; block them before the servers start
  // threads so that none of those threads is picked to receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // If a later server fails to start, returning destroys control, whose destructor stops it.
  auto control = ControlServer::Start(options);
  if (!control) return Fail(err, control.error());
  std::unique_ptr<ProviderServer> provider;
  if (auto it = inv.options.find("provider-listen"); it != inv.options.end()) {
    ProviderServerOptions po;
    po.listen = it->second;
    auto cert = inv.options.find("provider-cert"), key = inv.options.find("provider-key");
    // --provider-listen needs both PEM files; --provider-cert or --provider-key given alone is
    // ignored.
    if (cert == inv.options.end() || key == inv.options.end())
      return Fail(err, Error("--provider-listen needs --provider-cert and --provider-key"));
    po.cert_file = cert->second;
    po.key_file = key->second;
    auto started = ProviderServer::Start(po);
    if (!started) return Fail(err, started.error().Wrap("provider server"));
    provider = std::move(*started);
  }
  std::unique_ptr<RelayServer> relay;
  if (auto it = inv.options.find("relay-listen"); it != inv.options.end()) {
    RelayServerOptions ro;
    ro.listen = it->second;
    // Without --relay-key, RelayServerOptions keeps its default key_file.
    if (auto key = inv.options.find("relay-key"); key != inv.options.end()) ro.key_file = key->second;
    auto started = RelayServer::Start(ro);
    if (!started) return Fail(err, started.error().Wrap("relay"));
    relay = std::move(*started);
  }
  fmt::print(out, "control server listening on port {}\n", (*control)->port());
  if (provider) fmt::print(out, "provider server listening on port {}\n", provider->port());
  if (relay) {
    for (const auto& a : relay->addrs()) fmt::print(out, "relay listening on {}\n", a);
  }
  // Flushing makes the ports visible to a reader of out before the thread blocks in sigwait.
  out.flush();

  int sig = 0;
  // sigwait returns the first blocked SIGINT or SIGTERM. Shutdown runs in the reverse order of
  // startup, control last.
  sigwait(&stop, &sig);
  fmt::print(out, "stopping ({})\n", strsignal(sig));
  if (relay) relay->Stop();
  if (provider) provider->Stop();
  (*control)->Stop();
  return 0;
}

// FindNetwork takes a UUID, identifier or name, as the usage text says.
Result<Network> NetworkArg(Store& store, const std::string& key) { return store.FindNetwork(key); }

int Admin(const Invocation& inv, std::ostream& out, std::ostream& err) {
  const auto& w = inv.words;
  auto store_result = Store::Open(inv.db);
  if (!store_result) return Fail(err, store_result.error());
  Store& store = **store_result;
  // Matches only on exact length. For example, {"route","add"} with 3 args needs five words, so
  // "route add N C M" matches and a sixth word falls through to usage.
  auto is = [&](std::initializer_list<const char*> words, size_t args) {
    if (w.size() != words.size() + args) return false;
    size_t i = 0;
    for (const char* word : words) {
      if (w[i++] != word) return false;
    }
    return true;
  };

  if (is({"network", "create"}, 2)) {
    auto n = store.CreateNetwork(w[2], w[3]);
    if (!n) return Fail(err, n.error());
    fmt::print(out, "{} {}\n", n->uuid, n->identifier);
    return 0;
  }
  if (is({"network", "list"}, 0)) {
    auto list = store.Networks();
    if (!list) return Fail(err, list.error());
    fmt::print(out, "{:<4} {:<36} {:<10} {:<18} {}\n", "ID", "UUID", "IDENTIFIER", "CIDR", "NAME");
    for (const Network& n : *list) {
      fmt::print(out, "{:<4} {:<36} {:<10} {:<18} {}\n", n.id, n.uuid, n.identifier, n.cidr, n.name);
    }
    return 0;
  }
  if (is({"members"}, 1)) {
    auto n = NetworkArg(store, w[1]);
    if (!n) return Fail(err, n.error());
    auto list = store.Members(n->id);
    if (!list) return Fail(err, list.error());
    fmt::print(out, "{:<8} {:<15} {:<52} {:<24} {}\n", "STATE", "ADDRESS", "PEER ID", "NODE ID", "NAME");
    for (const Member& m : *list) {
      fmt::print(out, "{:<8} {:<15} {:<52} {:<24} {}\n", m.state, m.ip, m.p2p_id.empty() ? "-" : m.p2p_id,
                 m.node.node_id, m.node.name);
    }
    return 0;
  }
  // All three route commands name the network in w[2], and w[1] picks the action.
  if (is({"route", "add"}, 3) || is({"route", "del"}, 2) || is({"route", "list"}, 1)) {
    auto n = NetworkArg(store, w[2]);
    if (!n) return Fail(err, n.error());
    if (w[1] == "add") {
      if (auto st = store.AddRoute(n->id, w[3], w[4]); !st) return Fail(err, st.error());
    } else if (w[1] == "del") {
      if (auto st = store.DeleteRoute(n->id, w[3]); !st) return Fail(err, st.error());
    } else {
      auto list = store.Routes(n->id);
      if (!list) return Fail(err, list.error());
      fmt::print(out, "{:<43} {:<15} {:<52} {}\n", "CIDR", "GATEWAY", "PEER ID", "NODE ID");
      for (const Route& r : *list) {
        fmt::print(out, "{:<43} {:<15} {:<52} {}\n", r.cidr, r.gateway, r.p2p_id.empty() ? "-" : r.p2p_id,
                   r.node_id);
      }
    }
    return 0;
  }
  // Unmatched word lists, such as a lone "network", print usage with status 2 after the store is
  // opened.
  err << kUsage;
  return 2;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Invocation inv;
  if (!Parse(args, &inv, err)) {
    err << kUsage;
    return 2;
  }
  // With no words, usage goes to err with status 2. With "help" first, usage goes to out with
  // status 0, whatever follows.
  if (inv.words.empty() || inv.words[0] == "help") {
    (inv.words.empty() ? err : out) << kUsage;
    return inv.words.empty() ? 2 : 0;
  }
  // "serve" with extra words is not a serve and ends in Admin's usage error.
  if (inv.words.size() == 1 && inv.words[0] == "serve") return Serve(inv, out, err);
  return Admin(inv, out, err);
}

}  // namespace divi::server
