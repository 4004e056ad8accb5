/*
 * Holds the process's control-plane state in one function-local State whose value fields are
 * copied in and out whole under its mutex by the Get/Set helpers. InitSaas reads node id, name and
 * key from configuration, creating and saving any that are missing, then starts ConnectTask on a
 * jthread, which calls ConnectSaas until one succeeds, a stop is requested or 500 attempts pass.
 * ConnectSaas swaps a new Client into the state and shuts the old one down outside the lock. The
 * network operations each copy the current client pointer first, which keeps that object alive
 * while they use it even if a swap happens. Shutdown stops and joins the task before taking and
 * shutting down the client.
 */
#include "saas/saas.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "applog/applog.h"
#include "config/config.h"
#include "core/config/config.h"
#include "core/mlog/config.h"
#include "data/session.h"
#include "settings/settings.h"

namespace divi::saas {
namespace {

applog::Logger& Log() { return applog::App(); }

struct State {
  std::mutex mu;  // every field below, each read and replaced whole
  std::shared_ptr<cloud::Client> client;
  std::string node_id;
  std::string client_name;
  std::string key_text;
  std::string joined;
  cloud::EngineFactory factory;
  std::function<std::string()> name_source;
  std::chrono::milliseconds pause{2000};

  std::mutex task_mu;  // the connect task
  // Guarded by task_mu, not mu, so that joining the task never waits while holding the lock that
  // ConnectSaas needs.
  std::jthread task;
};

State& S() {
  static State s;
  return s;
}

// Returns a copy made under the lock; callers such as InitSaas then call a copied function without
// holding it.
template <typename T>
T Get(T State::*field) {
  std::lock_guard lock(S().mu);
  return S().*field;
}

template <typename T>
void Set(T State::*field, T value) {
  std::lock_guard lock(S().mu);
  S().*field = std::move(value);
}

// The buffer is zeroed and one byte is held back, so the name stays terminated even if gethostname
// truncates it.
std::string HostNameOrEmpty() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// A random (version 4) UUID in its 36-character lower-case form.
Result<std::string> NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) return Error("random source failed");
  // The high nibble of byte 6 becomes 4 (version) and the top two bits of byte 8 become 10
  // (variant): 0xd3 turns into 0x43 and 0x93.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // dashes make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The first attempt runs at once; the pause is read again before each later attempt, so
// SetConnectPause also changes waits of a running task. Running out of attempts marks the session
// as given up; a stop does not.
void ConnectTask(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (int count = 0; count < 500; ++count) {
    if (count > 0) {
      std::unique_lock lock(m);
      // The predicate is always false, so the wait lasts the full pause unless a stop request
      // wakes it early; the next line catches that stop.
      if (cv.wait_for(lock, stop, Get(&State::pause), [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    Log().Info("saas 第[{}]次尝试连接", count);
    if (ConnectSaas()) {
      Log().Info("saas链接成功");
      return;
    }
    if (stop.stop_requested()) return;
  }
  Log().Info("saas 连接超过 500次,不再自动连接");
  data::Session().SaasState = data::kSaasGaveUp;
}

}  // namespace

void SetEngineFactory(cloud::EngineFactory factory) { Set(&State::factory, std::move(factory)); }
void SetRandomNameSource(std::function<std::string()> source) { Set(&State::name_source, std::move(source)); }
void SetConnectPause(std::chrono::milliseconds pause) { Set(&State::pause, pause); }

std::shared_ptr<cloud::Client> CloudClient() { return Get(&State::client); }
std::string CloudNodeId() { return Get(&State::node_id); }
std::string CloudClientName() { return Get(&State::client_name); }
std::string JoinedNetworkId() { return Get(&State::joined); }

// A missing configuration store counts as empty values, so all three get created and saved; all
// three are stored in State before the task starts because ConnectSaas reads them.
void InitSaas() {
  applog::Saas().SetFile("./data/logs/saasLog.log", 20, 10, 10);

  std::string id = config::Default() ? config::Default()->GetSaasId() : "";
  if (id.empty()) {
    auto fresh = NewUuid();
    if (!fresh) Log().Fatal("saas 生成节点标识失败:{}", fresh.error().message());
    id = *fresh;
    if (auto st = config::SetSaasId(id); !st) Log().Fatal("{}", st.error().message());
  }
  Set(&State::node_id, id);

  std::string name = config::Default() ? config::Default()->GetClientName() : "";
  if (name.empty()) {
    auto source = Get(&State::name_source);
    name = source ? source() : HostNameOrEmpty();
    if (auto st = config::SetClientName(name); !st) Log().Fatal("{}", st.error().message());
  }
  Set(&State::client_name, name);

  std::string key = config::Default() ? config::Default()->GetPrivateKey() : "";
  if (key.empty()) {
    auto fresh = core::config::NewPrivateKey();
    if (!fresh) Log().Fatal("saas 生成私钥失败:{}", fresh.error().message());
    key = fresh->MarshalText();
    if (auto st = config::SetPrivateKey(key); !st) Log().Fatal("{}", st.error().message());
  }
  Set(&State::key_text, key);

  int level = config::GetLogLevel(true);
  mlog::CoreConfigs().Append(mlog::CoreConfig{"file", "./data/logs/p2pCore.log",
                                              level == config::kLevelDebug ? "debug" : "error", "", true});

  std::lock_guard lock(S().task_mu);
  // Assigning to a jthread that still runs asks the old task to stop and joins it first, so a
  // second InitSaas leaves one task.
  S().task = std::jthread(ConnectTask);
}

// The new client replaces the old one even when creation failed, so after a failed attempt
// CloudClient is null; the old client is shut down outside the lock either way.
Status ConnectSaas() {
  std::vector<cloud::Option> options = {
      cloud::WithAddress(settings::SaasUrl()),      cloud::WithNodeID(CloudNodeId()),
      cloud::WithVersion(settings::BuildVersion()), cloud::WithName(CloudClientName()),
      cloud::WithPrivateKey(Get(&State::key_text)),
  };
  if (auto factory = Get(&State::factory)) options.push_back(cloud::WithEngineFactory(std::move(factory)));
  auto created = cloud::NewClient(options);
  std::shared_ptr<cloud::Client> fresh = created ? *created : nullptr;
  std::shared_ptr<cloud::Client> old;
  {
    std::lock_guard lock(S().mu);
    old = std::exchange(S().client, fresh);
  }
  if (old) old->Shutdown();
  if (!created) {
    Log().Error("saas cli new error: {}", created.error().message());
    return created.error();
  }
  // A failed version update returns its error but leaves the new client installed and SaasState
  // unchanged.
  if (auto st = fresh->UpdateVersion(settings::BuildVersion()); !st) {
    Log().Error("saas cli update version error: {}", st.error().message());
    return st;
  }
  data::Session().SaasState = data::kSaasConnected;
  return Status::Ok();
}

Result<NetworkRef> Token2Id(const std::string& token) {
  auto client = CloudClient();
  if (client == nullptr) return Error(kNilClient);
  // Only the length is tested: any 36-character token is returned as it is, with an empty name,
  // without asking the server.
  if (token.size() == 36) return NetworkRef{token, ""};
  auto found = client->GetNetworkByIdentifier(token);
  if (!found) {
    Log().Info("saas GetNetworkByIdentifier fail: {}", found.error().message());
    return found.error();
  }
  return NetworkRef{found->first, found->second};
}

Status Join(const std::string& uuid) {
  auto client = CloudClient();
  if (client == nullptr) return Error(kNilClient);
  auto& session = data::Session();
  session.ConnState = data::kJoining;
  Status st = client->JointNetwork(uuid);
  auto cur = client->Cur();
  // A call that reports success but leaves no current network, or a different one, is turned into
  // an error.
  if (st && (cur == nullptr || cur->Uid != uuid)) {
    // The server answered without admitting this node: there is no network
    // to report on.
    st = Errorf("join network refused, status: \"{}\"", client->JoinStatus());
  }
  if (!st) {
    Log().Info("saas JointNetwork fail: {}", st.error().message());
    session.ConnState = data::kIdle;
    return st;
  }
  // The joined id is recorded only after a join that succeeds, and Close later leaves that
  // network.
  Set(&State::joined, uuid);
  session.LocalNodeName.Store(client->Name());
  session.LocalAddress.Store(cur->Ip);
  session.LocalOsName.Store("windows");
  return Status::Ok();
}

Status Close() {
  auto client = CloudClient();
  if (client == nullptr) return Error(kNilClient);
  // JoinedNetworkId is not cleared afterwards, so it keeps naming the last joined network.
  if (auto st = client->CloseNetwork(JoinedNetworkId()); !st) {
    Log().Info("saas CloseNetwork fail: {}", st.error().message());
    return st;
  }
  return Status::Ok();
}

Status UpdateName(const std::string& name) {
  auto client = CloudClient();
  if (client == nullptr) return Error(kNilClient);
  return client->UpdateName(name);
}

std::vector<std::map<std::string, std::string>> GetList() {
  std::vector<std::map<std::string, std::string>> out;
  auto client = CloudClient();
  if (client == nullptr) return out;
  auto cur = client->Cur();
  if (cur == nullptr) return out;
  for (const auto& [key, m] : cur->LocalPeers()) {
    // Each member's label and mode come from GetPeerStatusStr, which copies the client pointer
    // again for each member.
    PeerStatusStr status = GetPeerStatusStr(m.p2p_id());
    out.push_back({
        {"name", m.name()},
        {"ip", m.ip()},
        {"OsName", m.os()},
        {"configAddTime", m.create_at()},
        {"configDelTime", m.delete_at()},
        {"configUpdateTime", m.update_at()},
        {"status", status.label},
        {"mode", status.state},
    });
  }
  return out;
}

PeerStatusStr GetPeerStatusStr(const std::string& peer_id) {
  auto client = CloudClient();
  if (client == nullptr) return {"", kLabelUnknown};
  auto state = client->GetPeerStatus(peer_id);
  if (state) return {*state, kLabelConnected};
  const std::string& msg = state.error().message();
  // The error text decides the label: the two named cloud texts mean "not joined", any other error
  // means "unknown".
  if (msg == cloud::kNotJoined || msg == cloud::kNoDaemon) return {"", kLabelNotJoined};
  return {"", kLabelUnknown};
}

Result<std::string> GetNetworkNameByUUID(const std::string& uuid) {
  if (uuid.empty()) return Error(kNilId);
  auto client = CloudClient();
  if (client == nullptr) return Error(kNilClient);
  return client->GetNetworkNameByUUID(uuid);
}

// The task is moved out under task_mu and joined outside it; the client is taken only after the
// join, so the task cannot install a new client once the client has been taken.
void Shutdown() {
  std::jthread task;
  {
    std::lock_guard lock(S().task_mu);
    task = std::move(S().task);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
  std::shared_ptr<cloud::Client> client;
  {
    std::lock_guard lock(S().mu);
    client = std::move(S().client);
  }
  if (client) client->Shutdown();
}

}  // namespace divi::saas
