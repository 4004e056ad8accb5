/*
 * Keeps the control plane's state in SQLite: networks, the nodes seen, members of networks with
 * their addresses and states, routed subnets, and login records. Each public method takes mu_,
 * because statements share one connection and some read sqlite3_changes or last_insert_rowid after
 * their own statement. Values always go through Stmt bindings; only the fixed kNow expression is
 * formatted into SQL. Multi-step writes run in a Tx that takes the write lock at the start,
 * because the admin commands may open the same file while the server runs. Timestamps are
 * millisecond text, so they compare correctly as strings.
 */
#include "server/control/store.h"

#include <sqlite3.h>

#include <openssl/rand.h>

#include <ctime>
#include <set>
#include <utility>

#include "server/control/prefix.h"

namespace divi::server {

namespace {

// Milliseconds, so that a status report and the opening of a stream can be
// ordered (see SetNodeOffline).
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// Wraps SQLite's latest error on `db` with `what`, marked internal.
Error DbError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("{}: {}", what, sqlite3_errmsg(db)), kInternal);
}

// A prepared statement whose values are always bound, never spliced into the
// SQL text.
class Stmt {
 public:
  // Preparation errors are kept in rc_ and reported by the first Step, so callers can chain Bind
  // calls without checking each one.
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int64_t v) {
    // Parameters are numbered from 1 in call order. After the first failure, the rest are skipped.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Stmt& Bind(std::string_view v) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    (Bind(args), ...);
    return *this;
  }

  // True for a row, false when done; an error otherwise.
  Result<bool> Step() {
    // A statement that has returned a row may be stepped again. Any other earlier failure, from
    // prepare or bind, is returned here before stepping.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return DbError(db_, "sqlite");
    rc_ = sqlite3_step(stmt_);
    if (rc_ == SQLITE_ROW) return true;
    if (rc_ == SQLITE_DONE) return false;
    return DbError(db_, "sqlite");
  }
  Status Run() {
    auto r = Step();
    if (!r) return r.error();
    return {};
  }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int index_ = 0;
};

template <typename... Args>
Status Exec(sqlite3* db, std::string_view sql, const Args&... args) {
  Stmt s(db, sql);
  return s.BindAll(args...).Run();
}

// A write transaction that takes the database's write lock up front, so that
// a read-then-insert (address allocation) cannot interleave with another
// process's.
class Tx {
 public:
  // If BEGIN fails, status_ holds the error and the destructor issues no ROLLBACK.
  explicit Tx(sqlite3* db) : db_(db) { status_ = Exec(db, "BEGIN IMMEDIATE"); }
  ~Tx() {
    // Any early return before Commit undoes every write made since BEGIN.
    if (status_.ok() && !done_) (void)Exec(db_, "ROLLBACK");
  }
  const Status& status() const { return status_; }
  Status Commit() {
    done_ = true;
    return Exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  Status status_;
  bool done_ = false;
};

std::string RandomText(const char* alphabet, size_t alphabet_size, size_t n) {
  std::string out(n, ' ');
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  // Each letter is picked by a random byte modulo the alphabet size. With 32 letters, which
  // divides 256, every letter is equally likely.
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[bytes[i] % alphabet_size];
  return out;
}

// Short identifiers are read and typed by people: no 0/o, 1/l.
std::string NewIdentifier() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  // Nine letters from 32 give 32^9 possible identifiers.
  return RandomText(kAlphabet, 32, 9);
}

std::string NewUuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof(b));
  // Sets the version nibble and the variant bits, leaving 122 random bits.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Column order here must match the indexes in ReadNetwork.
constexpr std::string_view kNetworkColumns =
    "SELECT id, uuid, identifier, name, cidr, status, created_at FROM networks ";

Network ReadNetwork(const Stmt& s) {
  return Network{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6)};
}

// Column order here must match ReadMember's indexes. Node facts such as name and version come from
// the joined nodes row.
constexpr std::string_view kMemberColumns =
    "SELECT m.id, m.network_id, m.node, n.node_id, n.name, n.arch, n.os, n.version, n.mac, m.ip, m.p2p_id, "
    "m.state, m.remark, m.public_ip, m.created_at, m.updated_at FROM members m JOIN nodes n ON n.id = "
    "m.node ";

Member ReadMember(const Stmt& s) {
  Member m;
  m.id = s.Int(0);
  m.network_id = s.Int(1);
  m.peer_id = s.Int(2);
  m.node = NodeInfo{s.Text(3), s.Text(4), s.Text(5), s.Text(6), s.Text(7), s.Text(8)};
  m.ip = s.Text(9);
  m.p2p_id = s.Text(10);
  m.state = s.Text(11);
  m.remark = s.Text(12);
  m.public_ip = s.Text(13);
  m.created_at = s.Text(14);
  m.updated_at = s.Text(15);
  return m;
}

template <typename T, typename Read, typename... Args>
Result<std::vector<T>> Query(sqlite3* db, std::string_view sql, Read read, const Args&... args) {
  Stmt s(db, sql);
  s.BindAll(args...);
  std::vector<T> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(read(s));
  }
}

template <typename T>
Result<T> One(Result<std::vector<T>> rows, std::string_view what) {
  if (!rows) return rows.error();
  if (rows->empty()) return Error(fmt::format("{} not found", what), kNotFound);
  return std::move(rows->front());
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX lets SQLite serialize use of the connection across threads, in addition to mu_.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can leave a handle even when it fails. The error is read from that handle
    // before it is closed.
    Error e = db ? DbError(db, "open " + path) : Error("open " + path + ": out of memory", kInternal);
    sqlite3_close(db);
    return e;
  }
  // The admin commands and a running server share the file.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Store> store(new Store(db));
  // The schema is created or checked on every open, so a new file works at once.
  if (auto s = store->Migrate(); !s) return s.error();
  return store;
}

Store::~Store() { sqlite3_close(db_); }

Status Store::Migrate() {
  // WAL lets readers continue while another connection writes. foreign_keys is per connection, so
  // it is set on each open.
  static constexpr const char* kSchema[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = ON",
      "CREATE TABLE IF NOT EXISTS networks ("
      " id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, identifier TEXT NOT NULL UNIQUE,"
      " name TEXT NOT NULL, cidr TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active',"
      " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))",
      "CREATE TABLE IF NOT EXISTS nodes ("
      " id INTEGER PRIMARY KEY, node_id TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '',"
      " arch TEXT NOT NULL DEFAULT '', os TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',"
      " mac TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT "
      "'',"
      " last_online TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS members ("
      " id INTEGER PRIMARY KEY, network_id INTEGER NOT NULL REFERENCES networks(id),"
      " node INTEGER NOT NULL REFERENCES nodes(id), ip TEXT NOT NULL, p2p_id TEXT NOT NULL DEFAULT '',"
      " state TEXT NOT NULL DEFAULT 'offline', remark TEXT NOT NULL DEFAULT '',"
      " public_ip TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '',"
      " updated_at TEXT NOT NULL DEFAULT '', UNIQUE (network_id, node), UNIQUE (network_id, ip))",
      "CREATE TABLE IF NOT EXISTS routes ("
      " id INTEGER PRIMARY KEY, network_id INTEGER NOT NULL REFERENCES networks(id), cidr TEXT NOT NULL,"
      " member INTEGER NOT NULL REFERENCES members(id), UNIQUE (network_id, cidr))",
      "CREATE TABLE IF NOT EXISTS login_records ("
      " id INTEGER PRIMARY KEY, node INTEGER NOT NULL REFERENCES nodes(id), network_id INTEGER NOT NULL "
      "DEFAULT 0,"
      " login_at TEXT NOT NULL, logout_at TEXT NOT NULL DEFAULT '', ip TEXT NOT NULL DEFAULT '',"
      " mac TEXT NOT NULL DEFAULT '', ip_info TEXT NOT NULL DEFAULT '')",
  };
  for (const char* sql : kSchema) {
    Stmt s(db_, sql);
    auto r = s.Step();
    if (!r) return r.error().Wrap("create schema");
  }
  return {};
}

Result<Network> Store::CreateNetwork(std::string_view name, std::string_view cidr) {
  if (name.empty() || name.size() > 64) return Error("network name must have 1 to 64 bytes", kInvalid);
  auto net = ParseIpv4Net(cidr);
  if (!net) return Error(net.error().message(), kInvalid);
  // A /30 still leaves two member addresses, base+1 and base+2. Longer prefixes would leave none,
  // and very short ones would make address allocation scan huge ranges.
  if (net->bits < 8 || net->bits > 30) return Error("network prefix length must be 8 to 30", kInvalid);
  std::lock_guard lock(mu_);
  // An identifier clash is unlikely (32^9) but cheap to survive.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string uuid = NewUuid();
    const std::string identifier = NewIdentifier();
    // A clash on uuid or identifier inserts nothing instead of failing, and the loop tries new
    // random values.
    Stmt s(db_,
           "INSERT INTO networks (uuid, identifier, name, cidr) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING");
    if (auto st = s.BindAll(uuid, identifier, name, net->ToString()).Run(); !st) return st.error();
    // Checked under mu_, so the change count and row id belong to this insert, not to another
    // thread's statement.
    if (sqlite3_changes(db_) == 1) {
      return One(Query<Network>(db_, std::string(kNetworkColumns) + "WHERE id = ?", ReadNetwork,
                                static_cast<int64_t>(sqlite3_last_insert_rowid(db_))),
                 "network");
    }
  }
  return Error("could not pick a unique network identifier", kInternal);
}

Result<std::vector<Network>> Store::Networks() {
  std::lock_guard lock(mu_);
  return Query<Network>(db_, std::string(kNetworkColumns) + "ORDER BY id", ReadNetwork);
}

Result<Network> Store::NetworkByUuid(std::string_view uuid) {
  std::lock_guard lock(mu_);
  return One(Query<Network>(db_, std::string(kNetworkColumns) + "WHERE uuid = ?", ReadNetwork, uuid),
             "network");
}

Result<Network> Store::NetworkByIdentifier(std::string_view identifier) {
  std::lock_guard lock(mu_);
  return One(
      Query<Network>(db_, std::string(kNetworkColumns) + "WHERE identifier = ?", ReadNetwork, identifier),
      "network");
}

Result<Network> Store::NetworkById(int64_t id) {
  std::lock_guard lock(mu_);
  return One(Query<Network>(db_, std::string(kNetworkColumns) + "WHERE id = ?", ReadNetwork, id), "network");
}

// Matches the key as a UUID, an identifier or a name. Names are not unique, so a key matching
// several networks is an error instead of an arbitrary pick.
Result<Network> Store::FindNetwork(std::string_view key) {
  std::lock_guard lock(mu_);
  auto rows =
      Query<Network>(db_, std::string(kNetworkColumns) + "WHERE uuid = ? OR identifier = ? OR name = ?",
                     ReadNetwork, key, key, key);
  if (rows && rows->size() > 1) {
    return Error(fmt::format("{:?} names {} networks; use the UUID or identifier", key, rows->size()),
                 kInvalid);
  }
  return One(std::move(rows), fmt::format("network {:?}", key));
}

Result<int64_t> Store::SaveNode(const NodeInfo& n) {
  std::lock_guard lock(mu_);
  // Upsert by node_id. An existing row is rewritten only when a field differs, so updated_at keeps
  // the time of the last real change.
  Stmt s(db_, fmt::format(
                  "INSERT INTO nodes (node_id, name, arch, os, version, mac, created_at, updated_at)"
                  " VALUES (?, ?, ?, ?, ?, ?, {0}, {0}) ON CONFLICT (node_id) DO UPDATE SET"
                  " name = excluded.name, arch = excluded.arch, os = excluded.os, version = excluded.version,"
                  " mac = excluded.mac, updated_at = excluded.updated_at"
                  " WHERE name IS NOT excluded.name OR arch IS NOT excluded.arch OR os IS NOT excluded.os"
                  " OR version IS NOT excluded.version OR mac IS NOT excluded.mac",
                  kNow));
  if (auto st = s.BindAll(n.node_id, n.name, n.arch, n.os, n.version, n.mac).Run(); !st) return st.error();
  // The id is read back by node_id, because last_insert_rowid is not set when the upsert changed
  // nothing.
  return One(
      Query<int64_t>(
          db_, "SELECT id FROM nodes WHERE node_id = ?", [](const Stmt& r) { return r.Int(0); }, n.node_id),
      "node");
}

Status Store::SetNodeName(int64_t peer_id, std::string_view name) {
  std::lock_guard lock(mu_);
  return Exec(db_, fmt::format("UPDATE nodes SET name = ?, updated_at = {} WHERE id = ?", kNow), name,
              peer_id);
}

Status Store::SetNodeVersion(int64_t peer_id, std::string_view version) {
  std::lock_guard lock(mu_);
  return Exec(db_, fmt::format("UPDATE nodes SET version = ?, updated_at = {} WHERE id = ?", kNow), version,
              peer_id);
}

// `where` must contain exactly two placeholders, bound to a and then b.
Result<Member> Store::MemberWhere(std::string_view where, int64_t a, int64_t b) {
  return One(Query<Member>(db_, std::string(kMemberColumns) + std::string(where), ReadMember, a, b),
             "member");
}

Result<Joined> Store::Join(int64_t peer_id, std::string_view network_uuid, std::string_view public_ip,
                           std::string_view mac) {
  std::lock_guard lock(mu_);
  // Finding a free address and inserting it must not interleave with another writer. The immediate
  // transaction holds the write lock for the whole join.
  Tx tx(db_);
  if (!tx.status()) return tx.status().error();
  auto network =
      One(Query<Network>(db_, std::string(kNetworkColumns) + "WHERE uuid = ?", ReadNetwork, network_uuid),
          "network");
  if (!network) return network.error();
  auto net = ParseIpv4Net(network->cidr);
  // A stored network prefix that fails to parse is the store's error, not the caller's.
  if (!net) return Error(net.error().message(), kInternal);

  auto member = MemberWhere("WHERE m.network_id = ? AND m.node = ?", network->id, peer_id);
  if (!member && member.error().code() != kNotFound) return member.error();
  // Only a first join picks an address. A rejoin reuses its row, so a node keeps its address
  // across rejoins and restarts.
  if (!member) {
    auto used = Query<std::string>(
        db_, "SELECT ip FROM members WHERE network_id = ?", [](const Stmt& r) { return r.Text(0); },
        network->id);
    if (!used) return used.error();
    std::set<uint32_t> taken;
    for (const auto& ip : *used) {
      // Stored addresses that fail to parse are skipped, so they do not block any address.
      if (auto a = ParseIpv4(ip)) taken.insert(*a);
    }
    uint32_t pick = 0;
    for (uint32_t a = net->base + 1; a < net->Broadcast(); ++a) {
      if (!taken.count(a)) {
        pick = a;
        break;
      }
    }
    if (pick == 0) return Error(fmt::format("network {} has no free address", network->cidr), kExhausted);
    if (auto st = Exec(db_,
                       fmt::format("INSERT INTO members (network_id, node, ip, created_at, updated_at)"
                                   " VALUES (?, ?, ?, {0}, {0})",
                                   kNow),
                       network->id, peer_id, Ipv4ToString(pick));
        !st) {
      return st.error();
    }
  }
  // Joining clears the P2P ID. The member stays unreachable until it reports the ID again.
  if (auto st =
          Exec(db_,
               fmt::format("UPDATE members SET state = 'online', p2p_id = '', public_ip = ?, updated_at = {}"
                           " WHERE network_id = ? AND node = ?",
                           kNow),
               public_ip, network->id, peer_id);
      !st) {
    return st.error();
  }
  if (auto st = Exec(db_, fmt::format("UPDATE nodes SET last_online = {} WHERE id = ?", kNow), peer_id);
      !st) {
    return st.error();
  }
  if (auto st = Exec(db_,
                     fmt::format("INSERT INTO login_records (node, network_id, login_at, ip, mac)"
                                 " VALUES (?, ?, {}, ?, ?)",
                                 kNow),
                     peer_id, network->id, public_ip, mac);
      !st) {
    return st.error();
  }
  // Read right after the login record insert, before any other statement changes the last row id.
  const int64_t record = sqlite3_last_insert_rowid(db_);
  auto joined = MemberWhere("WHERE m.network_id = ? AND m.node = ?", network->id, peer_id);
  if (!joined) return joined.error();
  if (auto st = tx.Commit(); !st) return st.error();
  // The prefix length goes with the result so the caller can write the address as "ip/bits".
  return Joined{std::move(*network), std::move(*joined), net->bits, record};
}

Result<Member> Store::MemberOf(int64_t peer_id, int64_t network_id) {
  std::lock_guard lock(mu_);
  return MemberWhere("WHERE m.network_id = ? AND m.node = ?", network_id, peer_id);
}

Status Store::SetP2PId(int64_t peer_id, int64_t network_id, std::string_view p2p_id) {
  std::lock_guard lock(mu_);
  if (auto st =
          Exec(db_,
               fmt::format("UPDATE members SET p2p_id = ?, updated_at = {} WHERE network_id = ? AND node = ?",
                           kNow),
               p2p_id, network_id, peer_id);
      !st) {
    return st;
  }
  // No changed row means this node has no membership in that network.
  if (sqlite3_changes(db_) == 0) return Error("not a member of this network", kNotFound);
  return {};
}

Status Store::SetState(int64_t peer_id, int64_t network_id, std::string_view state) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.status()) return tx.status();
  if (auto st =
          Exec(db_,
               fmt::format("UPDATE members SET state = ?, updated_at = {} WHERE network_id = ? AND node = ?",
                           kNow),
               state, network_id, peer_id);
      !st) {
    return st;
  }
  if (sqlite3_changes(db_) == 0) return Error("not a member of this network", kNotFound);
  // Going offline also closes this node's open login records for the network.
  if (state == kOffline) {
    if (auto st = Exec(db_,
                       fmt::format("UPDATE login_records SET logout_at = {} WHERE node = ? AND network_id = ?"
                                   " AND logout_at = ''",
                                   kNow),
                       peer_id, network_id);
        !st) {
      return st;
    }
  }
  return tx.Commit();
}

// Produces the same text as kNow, for example 2024-05-01T12:00:00.123Z, so it compares correctly
// with stored timestamps as a string. Fractions below a millisecond are cut off.
std::string Store::Timestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

Status Store::SetNodeOffline(int64_t peer_id, std::string_view unless_updated_after) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.status()) return tx.status();
  // Only members that are still online and were last updated no later than `unless_updated_after`
  // go offline. A status report in a later millisecond keeps its member online.
  if (auto st = Exec(db_,
                     fmt::format("UPDATE members SET state = 'offline', updated_at = {} WHERE node = ?"
                                 " AND state = 'online' AND updated_at <= ?",
                                 kNow),
                     peer_id, unless_updated_after);
      !st) {
    return st;
  }
  // Closes only login records that were opened by the given time, so a login made after it stays
  // open.
  if (auto st = Exec(db_,
                     fmt::format("UPDATE login_records SET logout_at = {} WHERE node = ? AND logout_at = ''"
                                 " AND login_at <= ?",
                                 kNow),
                     peer_id, unless_updated_after);
      !st) {
    return st;
  }
  return tx.Commit();
}

Result<std::vector<Member>> Store::Members(int64_t network_id) {
  std::lock_guard lock(mu_);
  return Query<Member>(db_, std::string(kMemberColumns) + "WHERE m.network_id = ? ORDER BY m.id", ReadMember,
                       network_id);
}

// A member is reachable only while it is online and has reported a P2P ID.
Result<std::vector<Member>> Store::ReachableMembers(int64_t network_id) {
  std::lock_guard lock(mu_);
  return Query<Member>(db_,
                       std::string(kMemberColumns) +
                           "WHERE m.network_id = ? AND m.state = 'online' AND m.p2p_id <> '' ORDER BY m.id",
                       ReadMember, network_id);
}

namespace {

// The leading SELECT ends in a WHERE with one placeholder, so callers append only "AND ..." or
// "ORDER BY".
constexpr std::string_view kRouteColumns =
    "SELECT r.cidr, m.ip, m.p2p_id, n.node_id FROM routes r JOIN members m ON m.id = r.member"
    " JOIN nodes n ON n.id = m.node WHERE r.network_id = ? ";

Route ReadRoute(const Stmt& s) { return Route{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}; }

}  // namespace

// A route is listed only while its gateway member is reachable, using the same rule as
// ReachableMembers.
Result<std::vector<Route>> Store::ReachableRoutes(int64_t network_id) {
  std::lock_guard lock(mu_);
  return Query<Route>(
      db_, std::string(kRouteColumns) + "AND m.state = 'online' AND m.p2p_id <> '' ORDER BY r.cidr",
      ReadRoute, network_id);
}

Result<std::vector<Route>> Store::Routes(int64_t network_id) {
  std::lock_guard lock(mu_);
  return Query<Route>(db_, std::string(kRouteColumns) + "ORDER BY r.cidr", ReadRoute, network_id);
}

Status Store::AddRoute(int64_t network_id, std::string_view cidr, std::string_view member) {
  // Canonicalized before storing, so equal prefixes hit the same UNIQUE (network_id, cidr) row.
  auto prefix = CanonicalPrefix(cidr);
  if (!prefix) return Error(prefix.error().message(), kInvalid);
  std::lock_guard lock(mu_);
  // `member` may be a node_id, a member address, or a P2P ID. The p2p_id <> '' test keeps an empty
  // key from matching every member without a P2P ID.
  auto ids = Query<int64_t>(
      db_,
      "SELECT m.id FROM members m JOIN nodes n ON n.id = m.node WHERE m.network_id = ?"
      " AND (n.node_id = ? OR m.ip = ? OR (m.p2p_id <> '' AND m.p2p_id = ?))",
      [](const Stmt& r) { return r.Int(0); }, network_id, member, member, member);
  if (!ids) return ids.error();
  if (ids->empty()) return Error(fmt::format("no member {:?} in this network", member), kNotFound);
  // A key that matches more than one member is refused instead of guessed.
  if (ids->size() > 1) return Error(fmt::format("{:?} names {} members", member, ids->size()), kInvalid);
  // Adding a route for a prefix that already exists moves it to the new gateway member.
  return Exec(db_,
              "INSERT INTO routes (network_id, cidr, member) VALUES (?, ?, ?)"
              " ON CONFLICT (network_id, cidr) DO UPDATE SET member = excluded.member",
              network_id, *prefix, ids->front());
}

Status Store::DeleteRoute(int64_t network_id, std::string_view cidr) {
  // Canonicalized the same way as in AddRoute, so any spelling of a stored prefix finds its row.
  auto prefix = CanonicalPrefix(cidr);
  if (!prefix) return Error(prefix.error().message(), kInvalid);
  std::lock_guard lock(mu_);
  if (auto st = Exec(db_, "DELETE FROM routes WHERE network_id = ? AND cidr = ?", network_id, *prefix); !st) {
    return st;
  }
  if (sqlite3_changes(db_) == 0) return Error(fmt::format("no route {}", *prefix), kNotFound);
  return {};
}

Result<int64_t> Store::AddLoginRecord(int64_t peer_id, int64_t network_id, std::string_view ip,
                                      std::string_view mac) {
  std::lock_guard lock(mu_);
  if (auto st =
          Exec(db_,
               fmt::format(
                   "INSERT INTO login_records (node, network_id, login_at, ip, mac) VALUES (?, ?, {}, ?, ?)",
                   kNow),
               peer_id, network_id, ip, mac);
      !st) {
    return st.error();
  }
  // The new record's row id. mu_ is still held, so no other statement has changed it.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

}  // namespace divi::server
