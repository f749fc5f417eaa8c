// Command floor: the file-system calls of a crash-safe store and the reply lines of a command
// stream, and nothing else.
//
// Not a correct implementation: `get` and `delete` take the item name itself in place of a key
// (no decoding, no hashing), words are cut at ASCII blanks only, no usage or failure replies exist,
// and unknown words are written unquoted (the benchmark streams hold none that need quoting). Each
// command makes only the calls that no crash-safe store can do without: a put writes a new file,
// syncs its data, renames it over the item and syncs the directory; a get opens the item and reads
// it; a delete unlinks it and syncs the directory. No locks, no checks of what an entry is. Each
// command's replies go out with one write, as the program's do when it flushes after every command.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define STORE "/home/orvik/cubes/"

struct Buffer {
  char* data;
  size_t size;
  size_t capacity;
};

static void reserve(struct Buffer* buffer, size_t extra) {
  if (buffer->size + extra <= buffer->capacity) return;
  size_t capacity = buffer->capacity ? buffer->capacity : 65536;
  while (capacity < buffer->size + extra) capacity *= 2;
  buffer->data = realloc(buffer->data, capacity);
  if (!buffer->data) exit(1);
  buffer->capacity = capacity;
}

static void append(struct Buffer* buffer, const char* bytes, size_t size) {
  reserve(buffer, size);
  memcpy(buffer->data + buffer->size, bytes, size);
  buffer->size += size;
}

static struct Buffer out;
static struct Buffer content;

static void emit(const char* text) {
  append(&out, text, strlen(text));
}

static void flushOut(void) {
  size_t done = 0;
  while (done < out.size) {
    const ssize_t written = write(1, out.data + done, out.size - done);
    if (written < 0) exit(1);
    done += (size_t)written;
  }
  out.size = 0;
}

static char path[4096];

static const char* itemPath(const char* name, size_t size) {
  if (size > sizeof path - sizeof STORE) exit(1);
  memcpy(path, STORE, sizeof STORE - 1);
  memcpy(path + sizeof STORE - 1, name, size);
  path[sizeof STORE - 1 + size] = '\0';
  return path;
}

// Syncs the store directory, as a rename or a removal must be before its reply.
static void syncStore(void) {
  const int dir = open(STORE, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) exit(1);
}

static void put(const char* name, size_t nameSize, const char* text, size_t textSize) {
  static const char staging[] = STORE ".floor-put";
  const int fd = open(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, text, textSize) != (ssize_t)textSize || fdatasync(fd) != 0 ||
      close(fd) != 0 || rename(staging, itemPath(name, nameSize)) != 0)
    exit(1);
  syncStore();
  emit("Okay.\n");
}

static void get(const char* name, size_t nameSize) {
  const int fd = open(itemPath(name, nameSize), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    emit("Item not found.\n");
    return;
  }
  content.size = 0;
  for (;;) {
    reserve(&content, 4096);
    const ssize_t got = read(fd, content.data + content.size, content.capacity - content.size);
    if (got < 0) exit(1);
    if (got == 0) break;
    content.size += (size_t)got;
  }
  close(fd);
  append(&out, content.data, content.size);
  emit("\n");
}

static void delete (const char* name, size_t nameSize) {
  if (unlink(itemPath(name, nameSize)) == 0) syncStore();
  emit("Okay.\n");
}

static void list(void) {
  DIR* dir = opendir(STORE);
  if (!dir) exit(1);
  content.size = 0;
  size_t count = 0;
  const struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    append(&content, entry->d_name, strlen(entry->d_name));
    append(&content, "\n", 1);
    ++count;
  }
  closedir(dir);
  char header[64];
  snprintf(header, sizeof header, "%zu items in database:\n", count);
  emit(header);
  append(&out, content.data, content.size);
}

static int isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

static int equals(const char* word, size_t size, const char* literal) {
  return size == strlen(literal) && memcmp(word, literal, size) == 0;
}

// Carries out one line; returns 0 after `exit`.
static int command(const char* line, size_t size) {
  const char* words[4];
  size_t sizes[4];
  size_t count = 0;
  for (size_t i = 0; i < size;) {
    while (i < size && isBlank(line[i])) ++i;
    if (i == size) break;
    const size_t start = i;
    while (i < size && !isBlank(line[i])) ++i;
    if (count < 4) {
      words[count] = line + start;
      sizes[count] = i - start;
    }
    ++count;
  }
  if (count == 0) return 1;
  if (equals(words[0], sizes[0], "put") && count == 3)
    put(words[1], sizes[1], words[2], sizes[2]);
  else if (equals(words[0], sizes[0], "get") && count == 2)
    get(words[1], sizes[1]);
  else if (equals(words[0], sizes[0], "delete") && count == 2)
    delete (words[1], sizes[1]);
  else if (equals(words[0], sizes[0], "list"))
    list();
  else if (equals(words[0], sizes[0], "exit"))
    return 0;
  else {
    emit("Mmhhhh... I like curry! But what is \"");
    append(&out, words[0], sizes[0]);
    emit("\"?\n");
  }
  return 1;
}

int main(void) {
  emit("Welcome to Quenvara\n");
  flushOut();
  struct Buffer in = {0};
  size_t begin = 0;
  int atEnd = 0;
  for (;;) {
    char* feed = in.size > begin ? memchr(in.data + begin, '\n', in.size - begin) : NULL;
    if (!feed && !atEnd) {
      // Keep the unread bytes and read more.
      memmove(in.data, in.data + begin, in.size - begin);
      in.size -= begin;
      begin = 0;
      reserve(&in, 65536);
      const ssize_t got = read(0, in.data + in.size, in.capacity - in.size);
      if (got < 0) return 1;
      if (got == 0) atEnd = 1;
      in.size += (size_t)got;
      continue;
    }
    if (!feed && begin == in.size) break;
    const size_t length = feed ? (size_t)(feed - (in.data + begin)) : in.size - begin;
    const int goOn = command(in.data + begin, length);
    begin += length + (feed ? 1 : 0);
    if (!goOn) break;
    flushOut();
  }
  emit("Goodbye.\n");
  flushOut();
  return 0;
}
