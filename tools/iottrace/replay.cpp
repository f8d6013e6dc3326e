#include "replay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "iotctl_decode.h"
#include "replay_cloud.h"
#include "replay_modem.h"

namespace iottrace {
namespace {

using Bytes = std::vector<uint8_t>;

std::string cloud_key(const std::string &topic, const Bytes &payload) {
  return topic + '\0' + std::string(payload.begin(), payload.end());
}

bool is_serial(trace::Source s) {
  return s == trace::Source::kVehicle || s == trace::Source::kBle || s == trace::Source::kFactory;
}

// The length of the unit that starts at b[i], 0 when more bytes are needed to
// tell, or the length of the bytes up to the next possible start.
size_t unit_length(const Bytes &b, size_t i, bool final) {
  const size_t n = b.size() - i;
  const uint8_t *p = b.data() + i;
  if (p[0] == 0x02) {
    if (n < 7) return final ? n : 0;
    size_t len = size_t(p[5] | p[6] << 8) + 10;
    if (n < len) return final ? n : 0;
    if (p[len - 1] == 0x03) return len;
  } else if (p[0] == 'A') {
    if (n < 6) return final ? n : 0;
    if (p[1] == 'T' && p[2] == '>') {
      if (p[3] == 0x00 && p[4] == 0x05) {
        size_t len = size_t(p[5]) + 8;
        if (n < len) return final ? n : 0;
        if (p[len - 2] == '\r' && p[len - 1] == '\n') return len;
      }
      for (size_t k = 3; k + 1 < n; ++k)
        if (p[k] == '\r' && p[k + 1] == '\n') return k + 2;
      return final ? n : 0;
    }
  } else if (p[0] == 0x5E) {
    if (n < 3) return final ? n : 0;
    size_t len = p[2];
    if (len >= 5 && p[1] == 0x00) {
      if (n < len) return final ? n : 0;
      return len;
    }
  }
  // Not a start: the bytes up to the next one, kept as one unit.
  size_t k = 1;
  while (k < n && p[k] != 0x02 && p[k] != 'A' && p[k] != 0x5E) ++k;
  return k;
}

}  // namespace

std::vector<Bytes> split_serial(const Bytes &bytes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = unit_length(bytes, i, true);
    out.emplace_back(bytes.begin() + long(i), bytes.begin() + long(i + len));
    i += len;
  }
  return out;
}

std::vector<Unit> outbound(const std::vector<trace::Record> &records, trace::Source s) {
  std::vector<Unit> out;
  for (const auto &r : records) {
    // GNSS: the epochs the unit took in (it sends nothing of its own there).
    if (s == trace::Source::kGnss && r.source == s && r.dir == trace::Dir::kIn && !r.data.empty()) {
      out.push_back({r});
      continue;
    }
    if (r.source != s || r.dir != trace::Dir::kOut) continue;
    if (s == trace::Source::kModem) {
      // A command as sent, without its line end.
      Unit u{r};
      while (!u.rec.data.empty() && (u.rec.data.back() == '\r' || u.rec.data.back() == '\n')) u.rec.data.pop_back();
      out.push_back(std::move(u));
      continue;
    }
    if (!is_serial(s)) {
      out.push_back({r});
      continue;
    }
    for (auto &piece : split_serial(r.data)) {
      Unit u{r};
      u.rec.data = std::move(piece);
      out.push_back(std::move(u));
    }
  }
  return out;
}

bool compare(const std::vector<trace::Record> &recorded, const std::vector<trace::Record> &replayed,
             const std::vector<trace::Source> &sources, FILE *out, const std::vector<SourceNote> &notes) {
  bool same = true;
  for (trace::Source s : sources) {
    std::vector<Unit> a = outbound(recorded, s), b = outbound(replayed, s);
    auto equal = [&](const Unit &x, const Unit &y) {
      // A cloud message is its topic and payload; the QoS belongs to it too.
      return x.rec.data == y.rec.data && (s != trace::Source::kCloud || (x.rec.note == y.rec.note &&
                                                                          (x.rec.flags & trace::kQosMask) ==
                                                                              (y.rec.flags & trace::kQosMask)));
    };
    // In order, with a little slack: the unit's periodic work (polls, house-
    // keeping) may fall a few frames earlier or later against the commands
    // than in the recording, so each recorded frame is looked for among the
    // next kWindow replayed ones not yet taken. A frame left without its
    // counterpart is a difference: missing (recorded only) or extra
    // (replayed only).
    constexpr size_t kWindow = 8;
    std::vector<bool> taken(b.size(), false);
    size_t from = 0, matched = 0, missing = 0;
    size_t first_missing = a.size();
    for (size_t i = 0; i < a.size(); ++i) {
      while (from < b.size() && taken[from]) ++from;
      size_t j = from, seen = 0;
      for (; j < b.size() && seen < kWindow; ++j) {
        if (taken[j]) continue;
        if (equal(a[i], b[j])) break;
        ++seen;
      }
      if (j < b.size() && seen < kWindow) {
        taken[j] = true;
        ++matched;
      } else {
        ++missing;
        if (first_missing == a.size()) first_missing = i;
      }
    }
    size_t first_extra = b.size();
    for (size_t j = 0; j < b.size(); ++j)
      if (!taken[j]) {
        first_extra = j;
        break;
      }
    size_t extra = b.size() - matched;
    bool differ = missing || extra;
    std::string noted;
    for (const auto &n : notes)
      if (n.source == s) {
        noted += n.fields;
        differ = differ || n.differ;
      }
    std::string line = std::string("{\"source\":\"") + trace::source_name(s) + "\",\"recorded\":" +
                       std::to_string(a.size()) + ",\"replayed\":" + std::to_string(b.size()) +
                       ",\"same\":" + std::to_string(matched);
    line += noted;
    if (differ) {
      same = false;
      line += ",\"missing\":" + std::to_string(missing) + ",\"extra\":" + std::to_string(extra);
      // The first recorded frame without a counterpart and the first replayed one, each with its place.
      auto place = [](size_t k, size_t n) { return k < n ? std::to_string(k) : std::string("null"); };
      line += ",\"first_difference\":{\"recorded_index\":" + place(first_missing, a.size());
      line += ",\"recorded\":" + (first_missing < a.size() ? record_line(a[first_missing].rec) : std::string("null"));
      line += ",\"replayed_index\":" + place(first_extra, b.size());
      line += ",\"replayed\":" + (first_extra < b.size() ? record_line(b[first_extra].rec) : std::string("null")) + "}";
    }
    fprintf(out, "%s}\n", line.c_str());
  }
  fflush(out);
  return same;
}

namespace {

// Sources present in a recording's outbound traffic, in their order.
std::vector<trace::Source> sources_of(const std::vector<trace::Record> &a, const std::vector<trace::Record> &b) {
  std::vector<trace::Source> out;
  for (int s = 1; s <= 7; ++s) {
    auto src = trace::Source(s);
    bool seen = false;
    for (const auto *v : {&a, &b})
      for (const auto &r : *v)
        seen = seen || (r.source == src && (r.dir == trace::Dir::kOut || (src == trace::Source::kGnss && r.dir == trace::Dir::kIn)));
    if (seen) out.push_back(src);
  }
  return out;
}

bool read_ring(const char *file, trace::Scan &s) {
  std::string why;
  if (trace::scan_file(file, s, why)) return true;
  fprintf(stderr, "iottrace: %s\n", why.c_str());
  return false;
}

}  // namespace

int diff_main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "iottrace: diff takes RECORDED and REPLAYED\n");
    return 2;
  }
  trace::Scan a, b;
  if (!read_ring(argv[0], a) || !read_ring(argv[1], b)) return 1;
  return compare(a.records, b.records, sources_of(a.records, b.records), stdout) ? 0 : 3;
}

namespace {

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t wall_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const char *port_of(trace::Source s) {
  switch (s) {
    case trace::Source::kVehicle: return "/dev/ttyHSL1";
    case trace::Source::kBle: return "/dev/ttyHSL2";
    case trace::Source::kFactory: return "/dev/ttyHSL3";
    default: return nullptr;
  }
}

struct Port {
  trace::Source source = trace::Source::kVehicle;
  std::string link;
  int master = -1;
  int keep = -1;  // the slave held open, so the unit's close is no hang-up
  Bytes pending;
  int64_t last_byte = 0;
  size_t units = 0;  // outbound units received
  std::map<std::string, size_t> sent;  // how often the unit sent each unit
};

// An inbound record to play: not before its recorded time, nor before the unit
// has sent what preceded it on its link (a reply waits for its request: the
// unit's last frame before it in the recording, as often as it had been sent
// by then, so periodic frames coming more or fewer times do not shift it),
// though never longer than the slack (--slack) once it is due and next.
struct Cue {
  const trace::Record *rec;
  Port *port;        // nullptr: a cloud message or a GNSS epoch
  std::string after;  // the unit's frame it waits for; empty: none
  size_t times = 0;
  int64_t at;        // recording's monotonic time
  bool epoch = false;  // a GNSS epoch, handed over by the simulated modem
};


volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd q{fd, POLLOUT, 0};
      ::poll(&q, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool save_ring(const std::string &path, const std::vector<trace::Record> &recs) {
  std::vector<uint8_t> img(trace::kHeaderSize), buf;
  trace::Header h;
  for (const auto &r : recs) {
    trace::encode_record(r, buf);
    img.insert(img.end(), buf.begin(), buf.end());
    h.next_seq = r.seq + 1;
  }
  h.write_pos = img.size();
  if (img.size() < trace::kMinFile) img.resize(trace::kMinFile, 0);
  h.file_size = img.size();
  trace::encode_header(h, img.data());
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int replay_main(int argc, char **argv) {
  std::string file, root, out_ring, broker;
  double wait_s = 30;
  long settle_ms = 1000, slack_ms = 5000;
  bool with_modem = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "iottrace: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--root" || a == "--out" || a == "--wait" || a == "--settle" || a == "--broker" ||
        a == "--slack") {
      const char *v = value(a.c_str());
      if (!v) return 2;
      char *end = nullptr;
      if (a == "--root") root = v;
      else if (a == "--out") out_ring = v;
      else if (a == "--broker") broker = v;
      else if (a == "--wait") wait_s = strtod(v, &end);
      else if (a == "--settle") settle_ms = strtol(v, &end, 10);
      else slack_ms = strtol(v, &end, 10);
      if (end && (*end || end == v || wait_s < 0 || settle_ms < 0 || slack_ms < 0)) {
        fprintf(stderr, "iottrace: %s takes a number, not \"%s\"\n", a.c_str(), v);
        return 2;
      }
    } else if (a == "--modem") {
      with_modem = true;
    } else if (file.empty() && a[0] != '-') {
      file = a;
    } else {
      fprintf(stderr, "iottrace: replay does not take \"%s\"\n", a.c_str());
      return 2;
    }
  }
  if (file.empty() || root.empty()) {
    fprintf(stderr, "iottrace: replay takes FILE and --root DIR\n");
    return 2;
  }
  trace::Scan s;
  if (!read_ring(file.c_str(), s)) return 1;

  // The links the recording has traffic on.
  std::vector<Port> ports;
  for (trace::Source src : {trace::Source::kVehicle, trace::Source::kBle, trace::Source::kFactory}) {
    bool seen = false;
    for (const auto &r : s.records) seen = seen || r.source == src;
    if (seen) {
      Port p;
      p.source = src;
      p.link = root + port_of(src);
      ports.push_back(p);
    }
  }
  // The cloud: the topics the unit published on, to hear it again.
  std::vector<std::string> topics;
  bool cloud_in = false;
  for (const auto &r : s.records) {
    if (r.source != trace::Source::kCloud || (r.flags & trace::kRefused)) continue;
    if (r.dir == trace::Dir::kIn) cloud_in = true;
    if (r.dir == trace::Dir::kOut && std::find(topics.begin(), topics.end(), r.note) == topics.end() && !r.note.empty())
      topics.push_back(r.note);
  }
  std::unique_ptr<CloudFeed> cloud;
  if (!broker.empty() && (cloud_in || !topics.empty())) {
    std::string why;
    cloud = connect_cloud(broker, topics, why);
    if (!cloud) {
      fprintf(stderr, "iottrace: %s\n", why.c_str());
      return 1;
    }
  }
  std::unique_ptr<ModemFeed> modem;
  if (with_modem) {
    std::string why;
    modem = start_modem(root, s.records, slack_ms, why);
    if (!modem) {
      fprintf(stderr, "iottrace: %s\n", why.c_str());
      return 1;
    }
  }
  const bool modem_at = modem && modem->fd() >= 0;
  size_t epochs = 0;
  for (const auto &r : s.records) epochs += modem && r.source == trace::Source::kGnss && r.dir == trace::Dir::kIn && !r.data.empty();
  if (ports.empty() && !cloud && !modem_at && !epochs) {
    fprintf(stderr,
            "iottrace: %s has no vehicle, BLE or factory traffic to replay (and no --broker for its cloud, no --modem "
            "for its AT and GNSS records)\n",
            file.c_str());
    return 1;
  }
  auto cleanup = [&] {
    if (modem) modem->finish();
    for (auto &p : ports) {
      if (p.master >= 0) {
        ::unlink(p.link.c_str());
        ::close(p.master);
        if (p.keep >= 0) ::close(p.keep);
      }
    }
  };
  for (auto &p : ports) {
    struct stat st{};
    if (lstat(p.link.c_str(), &st) == 0) {
      fprintf(stderr, "iottrace: %s exists: stop the simulator on it first\n", p.link.c_str());
      cleanup();
      return 1;
    }
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[128] = {};
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
      fprintf(stderr, "iottrace: no pseudo-terminal for %s: %s\n", p.link.c_str(), strerror(errno));
      if (m >= 0) ::close(m);
      cleanup();
      return 1;
    }
    int keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (keep >= 0 && tcgetattr(keep, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(keep, TCSANOW, &t);
    }
    std::string dir = p.link.substr(0, p.link.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    if (symlink(name, p.link.c_str()) != 0) {
      fprintf(stderr, "iottrace: cannot link %s: %s\n", p.link.c_str(), strerror(errno));
      ::close(m);
      if (keep >= 0) ::close(keep);
      cleanup();
      return 1;
    }
    p.master = m;
    p.keep = keep;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  fprintf(stderr, "iottrace: ports ready under %s; waiting for the unit\n", root.c_str());

  // The cues, and the anchor: the recording's first outbound serial frame is
  // the unit's first frame in this run.
  std::vector<Cue> cues;
  std::vector<size_t> seen_units(8, 0);
  std::vector<std::map<std::string, size_t>> rec_sent(8);
  std::vector<std::string> last_sent(8);
  int64_t anchor_rec = -1;
  size_t masked = 0;
  for (const auto &r : s.records) {
    if (cloud && r.source == trace::Source::kCloud && !(r.flags & trace::kRefused)) {
      const size_t k = size_t(r.source);
      if (r.dir == trace::Dir::kOut) {
        seen_units[k]++;
        last_sent[k] = cloud_key(r.note, r.data);
        rec_sent[k][last_sent[k]]++;
      } else if (r.dir == trace::Dir::kIn) {
        // A message recorded without its credentials cannot be sent as it was.
        if (r.flags & trace::kMasked) masked++;
        else cues.push_back(Cue{&r, nullptr, last_sent[k], last_sent[k].empty() ? 0 : rec_sent[k][last_sent[k]], r.mono_ns});
      }
      continue;
    }
    if (modem && r.source == trace::Source::kModem && r.dir == trace::Dir::kOut) {
      if (anchor_rec < 0 && modem_at) anchor_rec = r.mono_ns;
      seen_units[size_t(r.source)]++;
      continue;
    }
    if (modem && r.source == trace::Source::kGnss && r.dir == trace::Dir::kIn && !r.data.empty()) {
      cues.push_back(Cue{&r, nullptr, "", 0, r.mono_ns, true});
      continue;
    }
    Port *port = nullptr;
    for (auto &p : ports)
      if (p.source == r.source) port = &p;
    if (!port) continue;
    if (r.dir == trace::Dir::kOut) {
      if (anchor_rec < 0) anchor_rec = r.mono_ns;
      const size_t k = size_t(r.source);
      for (auto &u : split_serial(r.data)) {
        seen_units[k]++;
        last_sent[k].assign(u.begin(), u.end());
        rec_sent[k][last_sent[k]]++;
      }
    } else if (r.dir == trace::Dir::kIn && !(r.flags & trace::kRefused)) {
      const size_t k = size_t(r.source);
      cues.push_back(Cue{&r, port, last_sent[k], last_sent[k].empty() ? 0 : rec_sent[k][last_sent[k]], r.mono_ns});
    }
  }
  if (anchor_rec < 0) anchor_rec = cues.empty() ? 0 : cues.front().at;
  if (masked) fprintf(stderr, "iottrace: %zu cloud messages recorded masked are not sent\n", masked);

  std::vector<trace::Record> got;
  uint64_t seq = 1;
  auto take = [&](Port &p, bool final) {
    size_t i = 0;
    while (i < p.pending.size()) {
      size_t len = unit_length(p.pending, i, final);
      if (len == 0) break;
      trace::Record r;
      r.seq = seq++;
      r.mono_ns = now_ns();
      r.wall_ns = wall_ns();
      r.source = p.source;
      r.dir = trace::Dir::kOut;
      r.data.assign(p.pending.begin() + long(i), p.pending.begin() + long(i + len));
      got.push_back(std::move(r));
      p.units++;
      p.sent[std::string(got.back().data.begin(), got.back().data.end())]++;
      i += len;
    }
    p.pending.erase(p.pending.begin(), p.pending.begin() + long(i));
  };
  auto pump = [&](int timeout_ms) {
    std::vector<pollfd> q;
    for (auto &p : ports) q.push_back(pollfd{p.master, POLLIN, 0});
    if (modem_at) {
      // The next recorded answer falls due within the wait.
      int64_t next = modem->due(now_ns());
      if (next >= 0) timeout_ms = std::min<int>(timeout_ms, int(next / 1000000) + 1);
      q.push_back(pollfd{modem->fd(), POLLIN, 0});
    }
    int ready = ::poll(q.data(), q.size(), timeout_ms);
    if (modem_at) {
      if (ready > 0 && (q.back().revents & POLLIN)) modem->readable(now_ns());
      modem->due(now_ns());
      q.pop_back();
    }
    if (ready <= 0) {
      // A unit cut short by silence: what has come is one unit.
      for (auto &p : ports)
        if (!p.pending.empty() && now_ns() - p.last_byte > 20000000) take(p, true);
      return;
    }
    for (size_t k = 0; k < ports.size(); ++k) {
      if (!(q[k].revents & POLLIN)) continue;
      uint8_t b[4096];
      ssize_t n = ::read(ports[k].master, b, sizeof b);
      if (n <= 0) continue;
      ports[k].pending.insert(ports[k].pending.end(), b, b + n);
      ports[k].last_byte = now_ns();
      take(ports[k], false);
    }
  };

  const int64_t wait_until = now_ns() + int64_t(wait_s * 1e9);
  bool anything = false;
  while (!g_stop && (!ports.empty() || modem_at) && now_ns() < wait_until) {
    pump(50);
    bool any = modem_at && modem->commands() > 0;
    for (auto &p : ports) any = any || !p.pending.empty() || p.units > 0;
    if (any) {
      anything = true;
      break;
    }
  }
  if (ports.empty() && !modem_at) anything = true;  // the cloud alone: from now
  const int64_t anchor_live = now_ns();
  int64_t head_since = anchor_live;  // when the cue in front became next
  for (size_t c = 0; c < cues.size() && !g_stop;) {
    const Cue &cue = cues[c];
    int64_t due = anchor_live + (cue.at - anchor_rec);
    if (cue.epoch) {
      // Handed over once the unit has a location session to take it, at most the slack late.
      if (now_ns() >= due) {
        bool late = now_ns() > std::max(due, head_since) + int64_t(slack_ms) * 1000000;
        if (modem->step_epoch() || late) {
          if (late) fprintf(stderr, "iottrace: the unit took no GNSS epoch at %.3f s\n", double(cue.at - anchor_rec) / 1e9);
          ++c;
          head_since = now_ns();
          continue;
        }
        pump(50);
        continue;
      }
    }
    // Its request not yet seen: it waits, but never longer than a second past its time.
    bool ready = cue.after.empty() || now_ns() > std::max(due, head_since) + int64_t(slack_ms) * 1000000;
    if (!ready) {
      size_t n = 0;
      if (cue.port) {
        auto it = cue.port->sent.find(cue.after);
        n = it == cue.port->sent.end() ? 0 : it->second;
      } else {
        n = cloud->sent(cue.after);
      }
      ready = n >= cue.times;
    }
    if (now_ns() >= due && ready) {
      const Bytes &d = cue.rec->data;
      if (!cue.port) {
        if (!cloud->publish(*cue.rec)) fprintf(stderr, "iottrace: the broker did not take %s\n", cue.rec->note.c_str());
        ++c;
        head_since = now_ns();
        continue;
      }
      if (!write_all(cue.port->master, d.data(), d.size())) {
        fprintf(stderr, "iottrace: the unit's end of %s is gone\n", cue.port->link.c_str());
        break;
      }
      ++c;
      head_since = now_ns();
      continue;
    }
    int64_t left = due - now_ns();
    pump(left > 0 ? int(std::min<int64_t>(left / 1000000 + 1, 50)) : 5);
  }
  // What the unit still sends in answer: until it has sent as much as it did
  // in the recording, or has been quiet for the settle time.
  int64_t quiet_since = now_ns();
  size_t before = got.size();
  int64_t done_since = 0;
  while (!g_stop) {
    // Done once the unit has read all it was sent (its input queue empty)
    // and sent as much as in the recording.
    bool all = true;
    for (auto &p : ports) {
      int queued = 0;
      if (p.keep >= 0 && ioctl(p.keep, TIOCINQ, &queued) == 0 && queued > 0) all = false;
      all = all && p.units >= seen_units[size_t(p.source)];
    }
    if (cloud) all = all && cloud->count() >= seen_units[size_t(trace::Source::kCloud)];
    if (modem_at) all = all && modem->commands() >= seen_units[size_t(trace::Source::kModem)];
    // The pseudo-terminal hands bytes on a moment after the write: the
    // condition must hold a while before the links close.
    if (!all) done_since = 0;
    else if (!done_since) done_since = now_ns();
    else if (now_ns() - done_since > std::min<int64_t>(settle_ms, 100) * 1000000) break;
    pump(20);
    size_t now_got = got.size() + (cloud ? cloud->count() : 0);
    if (now_got != before) {
      before = now_got;
      quiet_since = now_ns();
    }
    if (now_ns() - quiet_since > int64_t(settle_ms) * 1000000) break;
  }
  for (auto &p : ports)
    if (!p.pending.empty()) take(p, true);
  // The epochs the unit took, from its own ring: the last one a moment after it was handed over.
  std::vector<trace::Record> taken;
  if (epochs) {
    for (int64_t until = now_ns() + int64_t(settle_ms) * 1000000;;) {
      taken = modem->epochs_taken();
      if (taken.size() >= epochs || now_ns() > until || g_stop) break;
      pump(20);
    }
  }
  cleanup();
  if (cloud || modem_at) {
    if (cloud)
      for (auto &r : cloud->take()) got.push_back(std::move(r));
    if (modem_at)
      for (auto &r : modem->take()) got.push_back(std::move(r));
    std::sort(got.begin(), got.end(), [](const trace::Record &x, const trace::Record &y) { return x.mono_ns < y.mono_ns; });
  }
  for (auto &r : taken) got.push_back(std::move(r));  // on the unit's clock: kept after the rest
  for (size_t k = 0; k < got.size(); ++k) got[k].seq = k + 1;  // the ring's reader keeps them in this order
  anything = anything || !got.empty();

  if (!out_ring.empty() && !save_ring(out_ring, got)) {
    fprintf(stderr, "iottrace: cannot write %s\n", out_ring.c_str());
    return 1;
  }
  std::vector<trace::Source> compared;
  for (auto &p : ports) compared.push_back(p.source);
  if (cloud) compared.push_back(trace::Source::kCloud);
  std::vector<SourceNote> notes;
  if (modem_at) {
    compared.push_back(trace::Source::kModem);
    if (size_t n = modem->unanswered())
      notes.push_back({trace::Source::kModem,
                       ",\"no_recorded_answer\":" + std::to_string(n) + ",\"first_without_answer\":" +
                           iotctl::json_str(modem->first_unanswered()),
                       true});
  }
  if (epochs) compared.push_back(trace::Source::kGnss);
  bool same = compare(s.records, got, compared, stdout, notes);
  if (!anything) {
    fprintf(stderr, "iottrace: the unit sent nothing within %.0f s\n", wait_s);
    return 4;
  }
  return same ? 0 : 3;
}

}  // namespace iottrace
