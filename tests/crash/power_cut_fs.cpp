// power_cut_fs MOUNTPOINT: an in-memory FUSE file system that loses power when told to, for the
// crash tests.
//
// It mounts an empty file system on MOUNTPOINT, prints "ready", and serves it until its standard
// input ends (or SIGTERM, SIGINT or SIGHUP comes), then unmounts and exits 0. Meanwhile it reads
// one command a line and answers each with one line once it is done:
//   sync       every change so far becomes durable, as after syncfs: "ok"
//   cut        a power loss: what was durable stays, every other change is gone: "ok"
//   cut SEED   a power loss after the disk's write-back had let a random part of the pending
//              changes through, drawn from SEED: "ok"
//   pending    "pending N": how many changes are not durable yet
// Anything else is answered with "error: ...".
//
// Every inode has the state that every operation sees and the durable state that a cut keeps.
// What lies between is a log of the changes in the order they were made: for an inode its writes
// (one change a page, so that a cut can tear a write at a page boundary), size changes and
// mode or owner changes; for a directory the names it gained, lost or renamed (a rename between two
// directories is a change in each). fsync makes the inode's whole log durable, fdatasync its data
// and size only, fsync of a directory its names (and its own mode); nothing else does, not even
// close. A new inode is durable from its birth as it was made, empty with its creation mode, but
// it is reachable after a cut only once its name is. A seeded cut keeps a random prefix of every
// log (of an inode's data changes and of its attribute changes each), a plain cut none. The durable
// state then becomes the current one, and inodes that no name reaches are gone: handles to them
// answer EIO.
//
// The kernel must not answer from anything it cached before a cut: no entry, name or attribute is
// cached, files are opened with direct I/O, and there is no write-back cache. Everything runs on
// one thread, so a cut falls between two file operations, never inside one.
#define FUSE_USE_VERSION 314  // the API of libfuse 3.14

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Ino = fuse_ino_t;

// Writes are logged in pieces that never cross a multiple of this, as a disk writes whole pages.
constexpr std::uint64_t PAGE = 4096;
// Contents are kept whole in memory, so a write or a size beyond this fails with EFBIG.
constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 30;
// What statfs reports; nothing is refused for lack of space.
constexpr std::uint64_t CAPACITY_BLOCKS = (std::uint64_t{4} << 30) / PAGE;
constexpr std::uint64_t CAPACITY_INODES = std::uint64_t{1} << 20;
// Seconds the kernel may keep a name or attributes: anything kept could outlive a cut.
constexpr double NO_CACHING = 0.0;
constexpr mode_t ROOT_MODE = S_IFDIR | 0755;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr const char* MOUNT_OPTIONS =
    "default_permissions,fsname=power_cut_fs,subtype=power_cut_fs";
constexpr std::array STOP_SIGNALS = {SIGTERM, SIGINT, SIGHUP};

// The part of an inode that a cut rolls back. Times come along but are never logged.
struct Contents {
  mode_t mode = 0;  // with the file type bits
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  std::string data;  // a regular file's bytes, a symbolic link's target
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
};

// An inode's pending changes.
struct Write {
  std::uint64_t offset;
  std::string bytes;  // never across a page boundary
};
struct Resize {
  std::uint64_t size;
};
struct Attributes {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};
using InodeChange = std::variant<Write, Resize, Attributes>;

// A directory's pending changes.
struct AddName {  // replaces whatever had the name
  std::string name;
  Ino ino;
};
struct RemoveName {
  std::string name;
};
struct MoveName {  // a rename within the directory, one change so that no cut splits it
  std::string from;
  std::string to;
  Ino ino;
};
using EntryChange = std::variant<AddName, RemoveName, MoveName>;

using Entries = std::map<std::string, Ino, std::less<>>;

struct Inode {
  Contents now;
  Contents durable;
  std::vector<InodeChange> pending;
  // A directory's names: as they are, as a cut would leave them, and the changes in between.
  Entries entries;
  Entries durableEntries;
  std::vector<EntryChange> pendingEntries;
  Ino parent = 0;             // a directory's, as things are now
  nlink_t links = 0;          // names now; for a directory 2 and one for each subdirectory
  std::uint64_t lookups = 0;  // the kernel's references, which it ends with forget
  std::uint64_t opens = 0;

  bool isDirectory() const { return S_ISDIR(now.mode); }
};

struct ApplyChange {
  Contents& contents;

  // REQUIRES: offset + bytes.size() <= MAX_FILE_SIZE.
  static void writeInto(std::string& data, std::uint64_t offset, std::string_view bytes) {
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
    data.replace(offset, bytes.size(), bytes);
  }

  void operator()(const Write& change) const {
    writeInto(contents.data, change.offset, change.bytes);
  }
  void operator()(const Resize& change) const { contents.data.resize(change.size); }
  void operator()(const Attributes& change) const {
    contents.mode = change.mode;
    contents.uid = change.uid;
    contents.gid = change.gid;
  }
};

struct ApplyEntryChange {
  Entries& entries;

  void operator()(const AddName& change) const {
    entries.insert_or_assign(change.name, change.ino);
  }
  void operator()(const RemoveName& change) const { entries.erase(change.name); }
  void operator()(const MoveName& change) const {
    entries.erase(change.from);
    entries.insert_or_assign(change.to, change.ino);
  }
};

// The generator of seeded cuts (splitmix64): small, and the same outcome for a seed everywhere.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

struct ListedName {
  std::string name;
  Ino ino;
  mode_t mode;
};

// What an open directory handle reads: the names as they were at its last rewind, so that the
// offsets handed to the kernel keep their meaning while names come and go.
struct Listing {
  Ino directory;
  std::vector<ListedName> names;
};

class PowerCutFs {
 public:
  PowerCutFs(uid_t uid, gid_t gid);

  // Null for an inode that a cut or a sync dropped.
  Inode* find(Ino ino);
  // REQUIRES: the inode is there (just made, or named by a directory).
  Inode& existing(Ino ino) { return inodes_.at(ino); }
  // Null with error set for an inode that is gone (ESTALE) or not a directory (ENOTDIR).
  Inode* findDirectory(Ino ino, int& error);

  // Each returns 0 or the errno value that the file operation answers.
  int makeNode(Ino parent, std::string_view name, Contents contents, Ino& made);
  int link(Ino ino, Ino parent, std::string_view name);
  int removeName(Ino parent, std::string_view name, bool directory);
  int rename(Ino from, std::string_view name, Ino to, std::string_view newName, unsigned flags);
  int write(Inode& inode, std::uint64_t offset, std::string_view bytes);
  int resize(Inode& inode, std::uint64_t size);
  void changeAttributes(Inode& inode, mode_t mode, uid_t uid, gid_t gid);

  // dataOnly: fdatasync, which leaves mode and owner changes pending.
  void syncInode(Inode& inode, bool dataOnly);
  // withAttributes: the directory's own mode and owner too (fsync rather than fdatasync).
  void syncDirectory(Inode& directory, bool withAttributes);
  void syncAll();
  // No seed: nothing pending survives. A seed: a prefix of every log, its length drawn from it.
  void cut(std::optional<std::uint64_t> seed);
  std::size_t pendingCount() const;

  std::uint64_t blocksUsed() const;
  std::uint64_t inodeCount() const { return inodes_.size(); }

  std::uint64_t openListing(Ino directory);
  Listing* listing(std::uint64_t handle);
  void closeListing(std::uint64_t handle) { listings_.erase(handle); }
  std::vector<ListedName> listNames(Ino directory);

 private:
  void addName(Inode& directory, std::string_view name, Ino ino);
  void rebuildFromDurable();
  // Drops the inodes that no name reaches; the ones still open or known to the kernel only when
  // inUseToo (a cut, after which their handles fail).
  void dropUnreachable(bool inUseToo);

  std::map<Ino, Inode> inodes_;     // ordered, so that a seed draws for the same logs in turn
  Ino nextIno_ = FUSE_ROOT_ID + 1;  // never reused: the kernel may still name a dropped inode
  std::map<std::uint64_t, Listing> listings_;
  std::uint64_t nextListing_ = 1;
};

}  // namespace

static timespec currentTime() {
  timespec time{};
  // CLOCK_REALTIME cannot fail; should it, the times show the epoch.
  if (clock_gettime(CLOCK_REALTIME, &time) != 0) return timespec{};
  return time;
}

static void touch(Inode& directory) {
  directory.now.mtime = directory.now.ctime = currentTime();
}

PowerCutFs::PowerCutFs(uid_t uid, gid_t gid) {
  Inode& root = inodes_[FUSE_ROOT_ID];
  root.now.mode = ROOT_MODE;
  root.now.uid = uid;
  root.now.gid = gid;
  root.now.atime = root.now.mtime = root.now.ctime = currentTime();
  root.durable = root.now;
  root.parent = FUSE_ROOT_ID;
  root.links = 2;
}

Inode* PowerCutFs::find(Ino ino) {
  auto found = inodes_.find(ino);
  return found == inodes_.end() ? nullptr : &found->second;
}

Inode* PowerCutFs::findDirectory(Ino ino, int& error) {
  Inode* inode = find(ino);
  if (inode == nullptr) {
    error = ESTALE;
  } else if (!inode->isDirectory()) {
    error = ENOTDIR;
    inode = nullptr;
  }
  return inode;
}

void PowerCutFs::addName(Inode& directory, std::string_view name, Ino ino) {
  directory.entries.insert_or_assign(std::string(name), ino);
  directory.pendingEntries.push_back(AddName{std::string(name), ino});
  touch(directory);
}

int PowerCutFs::makeNode(Ino parentIno, std::string_view name, Contents contents, Ino& made) {
  int error = 0;
  Inode* parent = findDirectory(parentIno, error);
  if (parent == nullptr) return error;
  if (name.size() > NAME_MAX) return ENAMETOOLONG;
  if (parent->entries.contains(name)) return EEXIST;
  made = nextIno_++;
  Inode& inode = inodes_[made];
  contents.atime = contents.mtime = contents.ctime = currentTime();
  inode.now = std::move(contents);
  // Durable as it was made from the start: its name is what a cut may lose.
  inode.durable = inode.now;
  if (inode.isDirectory()) {
    inode.links = 2;
    inode.parent = parentIno;
    ++parent->links;
  } else {
    inode.links = 1;
  }
  addName(*parent, name, made);
  return 0;
}

int PowerCutFs::link(Ino ino, Ino parentIno, std::string_view name) {
  Inode* inode = find(ino);
  if (inode == nullptr) return ESTALE;
  if (inode->isDirectory()) return EPERM;
  // A file whose last name is gone gets no new one (as linkat through /proc answers).
  if (inode->links == 0) return ENOENT;
  int error = 0;
  Inode* parent = findDirectory(parentIno, error);
  if (parent == nullptr) return error;
  if (name.size() > NAME_MAX) return ENAMETOOLONG;
  if (parent->entries.contains(name)) return EEXIST;
  ++inode->links;
  inode->now.ctime = currentTime();
  addName(*parent, name, ino);
  return 0;
}

int PowerCutFs::removeName(Ino parentIno, std::string_view name, bool directory) {
  int error = 0;
  Inode* parent = findDirectory(parentIno, error);
  if (parent == nullptr) return error;
  auto entry = parent->entries.find(name);
  if (entry == parent->entries.end()) return ENOENT;
  Inode& target = inodes_.at(entry->second);
  if (directory) {
    if (!target.isDirectory()) return ENOTDIR;
    if (!target.entries.empty()) return ENOTEMPTY;
    target.links = 0;
    --parent->links;
  } else {
    if (target.isDirectory()) return EISDIR;
    --target.links;
  }
  // Its data stays until a sync or a cut settles whether the name comes back.
  target.now.ctime = currentTime();
  parent->entries.erase(entry);
  parent->pendingEntries.push_back(RemoveName{std::string(name)});
  touch(*parent);
  return 0;
}

int PowerCutFs::rename(Ino fromIno, std::string_view name, Ino toIno, std::string_view newName,
                       unsigned flags) {
  // An exchange would be one step in two logs at once; nothing here needs one.
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0) return EINVAL;
  int error = 0;
  Inode* from = findDirectory(fromIno, error);
  if (from == nullptr) return error;
  Inode* to = findDirectory(toIno, error);
  if (to == nullptr) return error;
  if (newName.size() > NAME_MAX) return ENAMETOOLONG;
  auto source = from->entries.find(name);
  if (source == from->entries.end()) return ENOENT;
  const Ino ino = source->second;
  Inode& moved = inodes_.at(ino);
  Inode* replaced = nullptr;
  if (auto target = to->entries.find(newName); target != to->entries.end()) {
    if ((flags & RENAME_NOREPLACE) != 0) return EEXIST;
    // Two names of one file: POSIX has rename do nothing.
    if (target->second == ino) return 0;
    replaced = &inodes_.at(target->second);
    if (moved.isDirectory() && !replaced->isDirectory()) return ENOTDIR;
    if (!moved.isDirectory() && replaced->isDirectory()) return EISDIR;
    if (replaced->isDirectory() && !replaced->entries.empty()) return ENOTEMPTY;
  }
  if (moved.isDirectory() && fromIno != toIno) {
    for (Ino up = toIno; up != FUSE_ROOT_ID;) {
      if (up == ino) return EINVAL;  // into itself or below itself
      const Inode* above = find(up);
      if (above == nullptr) break;
      up = above->parent;
    }
  }

  const timespec time = currentTime();
  if (replaced != nullptr) {
    if (replaced->isDirectory()) {
      replaced->links = 0;
      --to->links;
    } else {
      --replaced->links;
    }
    replaced->now.ctime = time;
  }
  from->entries.erase(source);
  to->entries.insert_or_assign(std::string(newName), ino);
  if (from == to) {
    from->pendingEntries.push_back(MoveName{std::string(name), std::string(newName), ino});
  } else {
    // Two changes, one in each directory's log: a cut may keep either without the other.
    to->pendingEntries.push_back(AddName{std::string(newName), ino});
    from->pendingEntries.push_back(RemoveName{std::string(name)});
    if (moved.isDirectory()) {
      --from->links;
      ++to->links;
      moved.parent = toIno;
    }
  }
  moved.now.ctime = time;
  touch(*from);
  touch(*to);
  return 0;
}

int PowerCutFs::write(Inode& inode, std::uint64_t offset, std::string_view bytes) {
  if (offset > MAX_FILE_SIZE || bytes.size() > MAX_FILE_SIZE - offset) return EFBIG;
  ApplyChange::writeInto(inode.now.data, offset, bytes);
  // Page by page, so that a cut can keep the first pages of a write and lose the rest. Where a
  // write goes on inside the page that the last one stopped in (the kernel splits large writes
  // wherever the caller's buffer crosses a page), it joins it: the page reaches the disk whole.
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), PAGE - offset % PAGE);
    Write* last = inode.pending.empty() ? nullptr : std::get_if<Write>(&inode.pending.back());
    if (offset % PAGE != 0 && last != nullptr && last->offset + last->bytes.size() == offset)
      last->bytes.append(bytes.substr(0, piece));
    else
      inode.pending.push_back(Write{offset, std::string(bytes.substr(0, piece))});
    offset += piece;
    bytes.remove_prefix(piece);
  }
  inode.now.mtime = inode.now.ctime = currentTime();
  return 0;
}

int PowerCutFs::resize(Inode& inode, std::uint64_t size) {
  if (size > MAX_FILE_SIZE) return EFBIG;
  inode.now.data.resize(size);
  inode.pending.push_back(Resize{size});
  inode.now.mtime = inode.now.ctime = currentTime();
  return 0;
}

void PowerCutFs::changeAttributes(Inode& inode, mode_t mode, uid_t uid, gid_t gid) {
  const Attributes change{(inode.now.mode & S_IFMT) | (mode & PERMISSION_BITS), uid, gid};
  ApplyChange{inode.now}(change);
  inode.pending.push_back(change);
  inode.now.ctime = currentTime();
}

void PowerCutFs::syncInode(Inode& inode, bool dataOnly) {
  if (!dataOnly) {
    inode.durable = inode.now;
    inode.pending.clear();
    return;
  }
  // Data and attribute changes touch different fields, so their order between them is moot.
  inode.durable.data = inode.now.data;
  std::erase_if(inode.pending, [](const InodeChange& change) {
    return !std::holds_alternative<Attributes>(change);
  });
}

void PowerCutFs::syncDirectory(Inode& directory, bool withAttributes) {
  directory.durableEntries = directory.entries;
  directory.pendingEntries.clear();
  if (withAttributes) syncInode(directory, /*dataOnly=*/false);
}

void PowerCutFs::syncAll() {
  for (auto& entry : inodes_) syncDirectory(entry.second, /*withAttributes=*/true);
  dropUnreachable(/*inUseToo=*/false);
}

void PowerCutFs::cut(std::optional<std::uint64_t> seed) {
  std::optional<SplitMix64> random;
  if (seed) random.emplace(*seed);
  // How many of count pending changes the disk had written.
  auto written = [&random](std::size_t count) -> std::size_t {
    return random ? static_cast<std::size_t>(random->next() % (count + 1)) : 0;
  };
  for (auto& entry : inodes_) {
    Inode& inode = entry.second;
    if (!inode.pending.empty()) {
      // Data and attributes reach the disk each in their own order, as a journal may commit an
      // inode's new mode before its delayed data is written: a prefix of each.
      std::vector<const InodeChange*> data, attributes;
      for (const InodeChange& change : inode.pending)
        (std::holds_alternative<Attributes>(change) ? attributes : data).push_back(&change);
      for (const auto* changes : {&data, &attributes}) {
        const std::size_t kept = written(changes->size());
        for (const InodeChange* change : std::span(*changes).first(kept))
          std::visit(ApplyChange{inode.durable}, *change);
      }
    }
    if (!inode.pendingEntries.empty()) {
      const std::size_t kept = written(inode.pendingEntries.size());
      for (const EntryChange& change : std::span(inode.pendingEntries).first(kept))
        std::visit(ApplyEntryChange{inode.durableEntries}, change);
    }
    inode.pending.clear();
    inode.pendingEntries.clear();
  }
  rebuildFromDurable();
}

void PowerCutFs::rebuildFromDurable() {
  for (auto& entry : inodes_) entry.second.links = 0;
  inodes_.at(FUSE_ROOT_ID).links = 2;
  std::deque<Ino> directories{FUSE_ROOT_ID};
  while (!directories.empty()) {
    const Ino ino = directories.front();
    directories.pop_front();
    Inode& directory = inodes_.at(ino);
    for (auto name = directory.durableEntries.begin(); name != directory.durableEntries.end();) {
      Inode& child = inodes_.at(name->second);
      if (!child.isDirectory()) {
        ++child.links;
        ++name;
      } else if (child.links != 0) {
        // Half of a move between two directories can leave a directory named in both; like a
        // journal it keeps one place, the first one found.
        name = directory.durableEntries.erase(name);
      } else {
        child.links = 2;
        child.parent = ino;
        ++directory.links;
        directories.push_back(name->second);
        ++name;
      }
    }
  }
  dropUnreachable(/*inUseToo=*/true);
  for (auto& entry : inodes_) {
    Inode& inode = entry.second;
    inode.now = inode.durable;
    inode.entries = inode.durableEntries;
  }
  // Open directory handles read on in what is there now.
  for (auto& entry : listings_) {
    Listing& open = entry.second;
    open.names =
        find(open.directory) != nullptr ? listNames(open.directory) : std::vector<ListedName>{};
  }
}

void PowerCutFs::dropUnreachable(bool inUseToo) {
  std::erase_if(inodes_, [inUseToo](const auto& entry) {
    const Inode& inode = entry.second;
    return inode.links == 0 && (inUseToo || (inode.opens == 0 && inode.lookups == 0));
  });
}

std::size_t PowerCutFs::pendingCount() const {
  std::size_t count = 0;
  for (const auto& entry : inodes_)
    count += entry.second.pending.size() + entry.second.pendingEntries.size();
  return count;
}

std::uint64_t PowerCutFs::blocksUsed() const {
  std::uint64_t blocks = 0;
  for (const auto& entry : inodes_) blocks += (entry.second.now.data.size() + PAGE - 1) / PAGE;
  return blocks;
}

std::uint64_t PowerCutFs::openListing(Ino directory) {
  const std::uint64_t handle = nextListing_++;
  listings_.emplace(handle, Listing{directory, {}});
  return handle;
}

Listing* PowerCutFs::listing(std::uint64_t handle) {
  auto found = listings_.find(handle);
  return found == listings_.end() ? nullptr : &found->second;
}

std::vector<ListedName> PowerCutFs::listNames(Ino ino) {
  const Inode& directory = inodes_.at(ino);
  std::vector<ListedName> names{{".", ino, S_IFDIR}, {"..", directory.parent, S_IFDIR}};
  for (const auto& [name, child] : directory.entries)
    names.push_back({name, child, inodes_.at(child).now.mode & S_IFMT});
  return names;
}

// --- the FUSE operations ------------------------------------------------------------------------

static PowerCutFs& fsOf(fuse_req_t req) {
  return *static_cast<PowerCutFs*>(fuse_req_userdata(req));
}

static void replyError(fuse_req_t req, int error) {
  fuse_reply_err(req, error);
}

// The answer about an inode that a cut dropped: EIO through an open handle, ESTALE for a bare
// inode number that the kernel still holds.
static int droppedError(const fuse_file_info* fi) {
  return fi != nullptr ? EIO : ESTALE;
}

static struct stat attributesOf(Ino ino, const Inode& inode) {
  struct stat attributes {};
  attributes.st_ino = ino;
  attributes.st_mode = inode.now.mode;
  attributes.st_nlink = inode.links;
  attributes.st_uid = inode.now.uid;
  attributes.st_gid = inode.now.gid;
  attributes.st_rdev = inode.now.rdev;
  const std::uint64_t size = inode.isDirectory() ? PAGE : inode.now.data.size();
  attributes.st_size = static_cast<off_t>(size);
  attributes.st_blksize = static_cast<blksize_t>(PAGE);
  attributes.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  attributes.st_atim = inode.now.atime;
  attributes.st_mtim = inode.now.mtime;
  attributes.st_ctim = inode.now.ctime;
  return attributes;
}

static fuse_entry_param entryOf(Ino ino, const Inode& inode) {
  fuse_entry_param entry{};
  entry.ino = ino;
  entry.attr = attributesOf(ino, inode);
  entry.attr_timeout = NO_CACHING;
  entry.entry_timeout = NO_CACHING;
  return entry;
}

static void replyEntry(fuse_req_t req, Ino ino, Inode& inode) {
  const fuse_entry_param entry = entryOf(ino, inode);
  ++inode.lookups;
  // An interrupted request's reply gives the kernel no reference.
  if (fuse_reply_entry(req, &entry) != 0) --inode.lookups;
}

// Reads and writes go to this process every time: the page cache would outlive a cut.
static void useDirectIo(fuse_file_info* fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
}

static Contents newContents(fuse_req_t req, mode_t mode) {
  const fuse_ctx* caller = fuse_req_ctx(req);
  Contents contents;
  contents.mode = mode;
  contents.uid = caller->uid;
  contents.gid = caller->gid;
  return contents;
}

static void makeAndReply(fuse_req_t req, Ino parent, const char* name, Contents contents) {
  PowerCutFs& fs = fsOf(req);
  Ino made = 0;
  if (int error = fs.makeNode(parent, name, std::move(contents), made); error != 0)
    return replyError(req, error);
  replyEntry(req, made, fs.existing(made));
}

static void opInit(void*, fuse_conn_info* conn) {
  // Whatever the kernel caches or holds back could outlive a cut.
  conn->want &=
      ~unsigned{FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_READDIRPLUS};
  // Truncation by open and the clearing of set-user-ID bits by a write then come as setattr,
  // the one place that logs size and mode changes.
  conn->want &= ~unsigned{FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_HANDLE_KILLPRIV};
}

static void opLookup(fuse_req_t req, fuse_ino_t parentIno, const char* name) {
  PowerCutFs& fs = fsOf(req);
  int error = 0;
  Inode* parent = fs.findDirectory(parentIno, error);
  if (parent == nullptr) return replyError(req, error);
  // No negative entry is handed out either: a name may come back with a cut.
  auto found = parent->entries.find(std::string_view(name));
  if (found == parent->entries.end()) return replyError(req, ENOENT);
  replyEntry(req, found->second, fs.existing(found->second));
}

static void forget(PowerCutFs& fs, fuse_ino_t ino, std::uint64_t count) {
  if (Inode* inode = fs.find(ino); inode != nullptr)
    inode->lookups -= std::min(count, inode->lookups);
}

static void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  forget(fsOf(req), ino, count);
  fuse_reply_none(req);
}

static void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (const fuse_forget_data& each : std::span(forgets, count))
    forget(fsOf(req), each.ino, each.nlookup);
  fuse_reply_none(req);
}

static void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Inode* inode = fsOf(req).find(ino);
  if (inode == nullptr) return replyError(req, droppedError(fi));
  const struct stat attributes = attributesOf(ino, *inode);
  fuse_reply_attr(req, &attributes, NO_CACHING);
}

static void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int toSet,
                      fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Inode* inode = fs.find(ino);
  if (inode == nullptr) return replyError(req, droppedError(fi));
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (inode->isDirectory()) return replyError(req, EISDIR);
    if (!S_ISREG(inode->now.mode) || wanted->st_size < 0) return replyError(req, EINVAL);
    if (int error = fs.resize(*inode, static_cast<std::uint64_t>(wanted->st_size)); error != 0)
      return replyError(req, error);
  }
  if ((toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    fs.changeAttributes(*inode,
                        (toSet & FUSE_SET_ATTR_MODE) != 0 ? wanted->st_mode : inode->now.mode,
                        (toSet & FUSE_SET_ATTR_UID) != 0 ? wanted->st_uid : inode->now.uid,
                        (toSet & FUSE_SET_ATTR_GID) != 0 ? wanted->st_gid : inode->now.gid);
  }
  const timespec time = currentTime();
  if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
    inode->now.atime = time;
  } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
    inode->now.atime = wanted->st_atim;
  }
  if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
    inode->now.mtime = time;
  } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
    inode->now.mtime = wanted->st_mtim;
  }
  inode->now.ctime = (toSet & FUSE_SET_ATTR_CTIME) != 0 ? wanted->st_ctim : time;
  const struct stat attributes = attributesOf(ino, *inode);
  fuse_reply_attr(req, &attributes, NO_CACHING);
}

static void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  const Inode* inode = fsOf(req).find(ino);
  if (inode == nullptr) return replyError(req, ESTALE);
  if (!S_ISLNK(inode->now.mode)) return replyError(req, EINVAL);
  fuse_reply_readlink(req, inode->now.data.c_str());
}

static void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK:
      break;
    default:
      return replyError(req, EINVAL);
  }
  Contents contents = newContents(req, mode);
  contents.rdev = rdev;
  makeAndReply(req, parent, name, std::move(contents));
}

static void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  makeAndReply(req, parent, name, newContents(req, S_IFDIR | (mode & PERMISSION_BITS)));
}

static void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  Contents contents = newContents(req, S_IFLNK | 0777);
  contents.data = target;
  makeAndReply(req, parent, name, std::move(contents));
}

static void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  replyError(req, fsOf(req).removeName(parent, name, /*directory=*/false));
}

static void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  replyError(req, fsOf(req).removeName(parent, name, /*directory=*/true));
}

static void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                     const char* newName, unsigned flags) {
  replyError(req, fsOf(req).rename(parent, name, newParent, newName, flags));
}

static void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  PowerCutFs& fs = fsOf(req);
  if (int error = fs.link(ino, newParent, newName); error != 0) return replyError(req, error);
  replyEntry(req, ino, fs.existing(ino));
}

static void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Inode* inode = fsOf(req).find(ino);
  if (inode == nullptr) return replyError(req, ESTALE);
  if (inode->isDirectory()) return replyError(req, EISDIR);
  useDirectIo(fi);
  ++inode->opens;
  // No release follows an open whose reply the kernel did not take.
  if (fuse_reply_open(req, fi) != 0) --inode->opens;
}

static void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                     fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Ino made = 0;
  // Any name that is there already answers EEXIST, whether or not O_EXCL asked.
  if (int error =
          fs.makeNode(parent, name, newContents(req, S_IFREG | (mode & PERMISSION_BITS)), made);
      error != 0)
    return replyError(req, error);
  Inode& inode = fs.existing(made);
  const fuse_entry_param entry = entryOf(made, inode);
  useDirectIo(fi);
  ++inode.lookups;
  ++inode.opens;
  if (fuse_reply_create(req, &entry, fi) != 0) {
    --inode.lookups;
    --inode.opens;
  }
}

static void opRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                   fuse_file_info* fi) {
  const Inode* inode = fsOf(req).find(ino);
  if (inode == nullptr) return replyError(req, droppedError(fi));
  if (offset < 0) return replyError(req, EINVAL);
  const std::string& data = inode->now.data;
  const std::size_t start = std::min(static_cast<std::size_t>(offset), data.size());
  fuse_reply_buf(req, data.data() + start, std::min(size, data.size() - start));
}

static void opWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size,
                    off_t offset, fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Inode* inode = fs.find(ino);
  if (inode == nullptr) return replyError(req, droppedError(fi));
  if (offset < 0) return replyError(req, EINVAL);
  const int error =
      fs.write(*inode, static_cast<std::uint64_t>(offset), std::string_view(bytes, size));
  if (error != 0) return replyError(req, error);
  fuse_reply_write(req, size);
}

// Closing makes nothing durable, and succeeds even for a file that a cut dropped.
static void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  replyError(req, 0);
}

static void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (Inode* inode = fsOf(req).find(ino); inode != nullptr && inode->opens > 0) --inode->opens;
  replyError(req, 0);
}

static void opFsync(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Inode* inode = fs.find(ino);
  if (inode == nullptr) return replyError(req, droppedError(fi));
  fs.syncInode(*inode, dataOnly != 0);
  replyError(req, 0);
}

static void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  int error = 0;
  if (fs.findDirectory(ino, error) == nullptr) return replyError(req, error);
  fi->fh = fs.openListing(ino);
  // No releasedir follows an opendir whose reply the kernel did not take.
  if (fuse_reply_open(req, fi) != 0) fs.closeListing(fi->fh);
}

static void opReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                      fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Listing* listing = fs.listing(fi->fh);
  if (fs.find(ino) == nullptr || listing == nullptr) return replyError(req, EIO);
  if (offset < 0) return replyError(req, EINVAL);
  // Offset 0 is a first read or a rewind, which sees the names as they are now.
  if (offset == 0) listing->names = fs.listNames(ino);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t next = static_cast<std::size_t>(offset); next < listing->names.size(); ++next) {
    const ListedName& listed = listing->names[next];
    struct stat attributes {};
    attributes.st_ino = listed.ino;
    attributes.st_mode = listed.mode;
    const std::size_t needed =
        fuse_add_direntry(req, buffer.data() + used, size - used, listed.name.c_str(), &attributes,
                          static_cast<off_t>(next + 1));
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

static void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fsOf(req).closeListing(fi->fh);
  replyError(req, 0);
}

static void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* fi) {
  PowerCutFs& fs = fsOf(req);
  Inode* directory = fs.find(ino);
  if (directory == nullptr) return replyError(req, droppedError(fi));
  fs.syncDirectory(*directory, /*withAttributes=*/dataOnly == 0);
  replyError(req, 0);
}

static void opStatfs(fuse_req_t req, fuse_ino_t) {
  const PowerCutFs& fs = fsOf(req);
  struct statvfs stats {};
  stats.f_bsize = PAGE;
  stats.f_frsize = PAGE;
  stats.f_blocks = CAPACITY_BLOCKS;
  stats.f_bfree = stats.f_bavail = CAPACITY_BLOCKS - std::min(fs.blocksUsed(), CAPACITY_BLOCKS);
  stats.f_files = CAPACITY_INODES;
  stats.f_ffree = stats.f_favail = CAPACITY_INODES - std::min(fs.inodeCount(), CAPACITY_INODES);
  stats.f_namemax = NAME_MAX;
  fuse_reply_statfs(req, &stats);
}

// Every member is named, so that what is left out is left out on purpose.
static constexpr fuse_lowlevel_ops OPERATIONS = {
    .init = opInit,
    .destroy = nullptr,
    .lookup = opLookup,
    .forget = opForget,
    .getattr = opGetattr,
    .setattr = opSetattr,
    .readlink = opReadlink,
    .mknod = opMknod,
    .mkdir = opMkdir,
    .unlink = opUnlink,
    .rmdir = opRmdir,
    .symlink = opSymlink,
    .rename = opRename,
    .link = opLink,
    .open = opOpen,
    .read = opRead,
    .write = opWrite,
    .flush = opFlush,
    .release = opRelease,
    .fsync = opFsync,
    .opendir = opOpendir,
    .readdir = opReaddir,
    .releasedir = opReleasedir,
    .fsyncdir = opFsyncdir,
    .statfs = opStatfs,
    .setxattr = nullptr,  // no extended attributes: EOPNOTSUPP
    .getxattr = nullptr,
    .listxattr = nullptr,
    .removexattr = nullptr,
    .access = nullptr,  // default_permissions: the kernel checks
    .create = opCreate,
    .getlk = nullptr,  // no locks: the kernel keeps them itself
    .setlk = nullptr,
    .bmap = nullptr,
    .ioctl = nullptr,
    .poll = nullptr,
    .write_buf = nullptr,
    .retrieve_reply = nullptr,
    .forget_multi = opForgetMulti,
    .flock = nullptr,
    .fallocate = nullptr,  // EOPNOTSUPP, as on many network file systems
    .readdirplus = nullptr,
    .copy_file_range = nullptr,  // the kernel copies through read and write
    .lseek = nullptr,
};

// --- the commands -------------------------------------------------------------------------------

using Words = std::vector<std::string_view>;
using CommandHandler = std::string (*)(PowerCutFs& fs, const Words& arguments);

struct Command {
  std::string_view word;
  CommandHandler handler;
};

static std::string syncCommand(PowerCutFs& fs, const Words& arguments) {
  if (!arguments.empty()) return "error: usage: sync";
  fs.syncAll();
  return "ok";
}

static std::string cutCommand(PowerCutFs& fs, const Words& arguments) {
  if (arguments.size() > 1) return "error: usage: cut [SEED]";
  std::optional<std::uint64_t> seed;
  if (!arguments.empty()) {
    const std::string_view text = arguments.front();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
      return "error: the seed must be a decimal number below 2^64, not \"" + std::string(text) +
             "\"";
    seed = value;
  }
  fs.cut(seed);
  return "ok";
}

static std::string pendingCommand(PowerCutFs& fs, const Words& arguments) {
  if (!arguments.empty()) return "error: usage: pending";
  return "pending " + std::to_string(fs.pendingCount());
}

static constexpr Command COMMANDS[] = {
    {"sync", syncCommand},
    {"cut", cutCommand},
    {"pending", pendingCommand},
};

static Words splitWords(std::string_view line) {
  constexpr std::string_view SPACE = " \t\r";
  Words words;
  for (std::size_t start = line.find_first_not_of(SPACE); start != std::string_view::npos;) {
    const std::size_t end = std::min(line.find_first_of(SPACE, start), line.size());
    words.push_back(line.substr(start, end - start));
    start = line.find_first_not_of(SPACE, end);
  }
  return words;
}

static std::string runCommand(PowerCutFs& fs, std::string_view line) {
  Words words = splitWords(line);
  if (words.empty()) return "error: empty command";
  const std::string_view word = words.front();
  words.erase(words.begin());
  for (const Command& command : COMMANDS)
    if (command.word == word) return command.handler(fs, words);
  return "error: unknown command \"" + std::string(word) + "\" (sync, cut [SEED], pending)";
}

// --- the loop -----------------------------------------------------------------------------------

enum class Step { GO_ON, STOP, FAIL };

static bool writeLine(std::string line) {
  line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      std::perror("power_cut_fs: standard output");
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Runs every complete line that has come in; at the end of the input, an unfinished one too.
static Step serveCommands(PowerCutFs& fs, std::string& input) {
  std::array<char, 4096> chunk;
  const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return Step::GO_ON;
    std::perror("power_cut_fs: standard input");
    return Step::FAIL;
  }
  if (got == 0) {
    if (!input.empty() && !writeLine(runCommand(fs, input))) return Step::FAIL;
    return Step::STOP;
  }
  input.append(chunk.data(), static_cast<std::size_t>(got));
  for (std::size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
    const std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    if (!writeLine(runCommand(fs, line))) return Step::FAIL;
  }
  return Step::GO_ON;
}

static Step serveRequest(fuse_session* session, fuse_buf& request) {
  const int received = fuse_session_receive_buf(session, &request);
  // EAGAIN: the request that woke the loop was withdrawn (interrupted) before it was read.
  if (received == -EINTR || received == -EAGAIN) return Step::GO_ON;
  if (received < 0) return Step::FAIL;  // libfuse said why
  // Unmounted from outside.
  if (received == 0 || fuse_session_exited(session)) return Step::STOP;
  fuse_session_process_buf(session, &request);
  return Step::GO_ON;
}

// FUSE requests, commands and stop signals, one at a time on this thread.
static Step serve(fuse_session* session, PowerCutFs& fs, int signals) {
  enum Source { REQUESTS, INPUT, SIGNALS };
  std::array<pollfd, 3> sources{
      {{fuse_session_fd(session), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}}};
  fuse_buf request{};
  std::string input;
  Step step = Step::GO_ON;
  while (step == Step::GO_ON) {
    if (poll(sources.data(), sources.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("power_cut_fs: poll");
      step = Step::FAIL;
      break;
    }
    if (sources[SIGNALS].revents != 0) step = Step::STOP;
    if (step == Step::GO_ON && sources[REQUESTS].revents != 0)
      step = serveRequest(session, request);
    if (step == Step::GO_ON && sources[INPUT].revents != 0) step = serveCommands(fs, input);
  }
  std::free(request.mem);
  return step;
}

static bool makeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::perror("power_cut_fs: /dev/fuse");
    return false;
  }
  return true;
}

// Blocks the stop signals and returns a descriptor that reads them, or -1. Read in the loop rather
// than delivered, none can land inside an operation or leave the mount behind.
static int stopSignalDescriptor() {
  sigset_t stop;
  if (sigemptyset(&stop) != 0) return -1;
  for (int signal : STOP_SIGNALS)
    if (sigaddset(&stop, signal) != 0) return -1;
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return signalfd(-1, &stop, SFD_CLOEXEC);
}

static fuse_session* newSession(const char* program, PowerCutFs& fs) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_session* session = nullptr;
  if (fuse_opt_add_arg(&args, program) == 0 && fuse_opt_add_arg(&args, "-o") == 0 &&
      fuse_opt_add_arg(&args, MOUNT_OPTIONS) == 0)
    session = fuse_session_new(&args, &OPERATIONS, sizeof OPERATIONS, &fs);
  fuse_opt_free_args(&args);
  return session;
}

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs("usage: power_cut_fs MOUNTPOINT\n", stderr);
    return 2;
  }
  const int signals = stopSignalDescriptor();
  if (signals < 0) {
    std::perror("power_cut_fs: stop signals");
    return 1;
  }
  // A reader that went away shows as a failed write instead of killing the process.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::perror("power_cut_fs: SIGPIPE");
    return 1;
  }
  PowerCutFs fs(getuid(), getgid());
  fuse_session* session = newSession(argv[0], fs);
  if (session == nullptr) return 1;  // libfuse said why
  if (fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  Step end = Step::FAIL;
  // Non-blocking: a request that poll saw may be withdrawn before it is read.
  if (makeNonBlocking(fuse_session_fd(session)) && writeLine("ready"))
    end = serve(session, fs, signals);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  if (close(signals) != 0) std::perror("power_cut_fs: close");
  return end == Step::STOP ? 0 : 1;
}
