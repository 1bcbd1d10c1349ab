/*
 * Runs a loopback TLS server with a fresh self-signed certificate, saved as a PEM file clients can
 * trust, and answers each connection from a test script in one of two modes set by the
 * constructor: HTTP/1.1, where the script returns raw bytes and how the connection ends, or
 * HTTP/2, where a minimal frame loop answers each request stream with headers, data and optional
 * resets or GOAWAYs. An acceptor thread polls the listener and starts a worker per connection;
 * workers share the request and connection counters and the logged heads under one mutex. stop()
 * raises stopping, joins the acceptor, then joins every worker; workers waiting in readMore
 * recheck stopping every 20 ms.
 */
#include "support/tls_fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumora::testing {
namespace {

// The fixed client connection preface of HTTP/2, which must open the connection before any frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/2 frame types and flags.
constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kPing = 0x6;
constexpr std::uint8_t kGoAway = 0x7;
constexpr std::uint8_t kContinuation = 0x9;
// The same bit means END_STREAM on DATA and HEADERS and ACK on SETTINGS and PING, hence two names
// for one value.
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
// The frame size every peer must accept before the settings say otherwise.
constexpr std::size_t kMaxFrame = 16384;

// Appends the value big-endian, most significant byte first, as frame headers and payload fields
// require.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Builds the 9-byte frame header (24-bit length, type, flags, 31-bit stream id with the reserved
// bit cleared) and appends the payload. Example: a SETTINGS ACK gives length 0, type 4, flags 1,
// stream 0, nine bytes in all.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

// An HPACK integer with an n-bit prefix, the other bits of its first byte
// set to `first`.
void hpackInt(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  // Example with a 7-bit prefix: 10 fits and is one byte; 200 does not, so the first byte carries
  // 127 and the remaining 73 follows as a single byte. A value equal to the maximum, such as 127,
  // still takes the long form with a trailing 0.
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    // Seven bits at a time, lowest first, each byte with its high bit set to say that more follow.
    out += static_cast<char>(value % 128 + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}

// A string literal is its length with the Huffman bit clear, then the raw bytes.
void hpackString(std::string& out, std::string_view text) {
  hpackInt(out, 0x00, 7, text.size());  // no Huffman coding
  out += text;
}

// A response header block: the status from the static table (200 as the
// indexed field 0x88, any other as a literal with the indexed name
// ":status"), then every header as a literal with a literal name, none of
// them indexed.
std::string headerBlock(const H2Reply& reply) {
  std::string block;
  if (reply.status == 200) {
    block += '\x88';
  } else {
    // Example: status 404 becomes the 4-bit-prefix index 8 followed by the three-character string
    // "404".
    hpackInt(block, 0x00, 4, 8);
    hpackString(block, std::to_string(reply.status));
  }
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    // A content-length from the script is recognised only in lowercase; without one, a length from
    // the full body is added, even when a fault later cuts the body short.
    has_length = has_length || name == "content-length";
    // A zero byte opens a literal field without indexing and with a new name, so the name string
    // follows.
    block += '\x00';
    hpackString(block, name);
    hpackString(block, value);
  }
  if (!has_length) {
    block += '\x00';
    hpackString(block, "content-length");
    hpackString(block, std::to_string(reply.body.size()));
  }
  return block;
}

// Serialises the certificate into a memory BIO and copies the PEM text out before freeing the BIO,
// which owns the buffer that data points into.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TlsFaultServer::Impl {
  // Each constructor sets one of h2 and tls; whether h2 is set decides both the ALPN answer and
  // how each connection is served.
  H2Script h2;
  TlsScript tls;
  std::filesystem::path ca_file;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  // Counts requests across all connections; its value before the increment is the index passed to
  // the script.
  std::size_t requests = 0;
  // Counts accepted TCP connections, including those whose handshake then fails.
  std::size_t connections = 0;
  // HTTP/1.1 request heads with their blank line; the HTTP/2 path records none.
  std::vector<std::string> heads;

  // Runs after stop() has joined every thread, and also cleans up when a constructor throws before
  // any thread starts.
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (listener >= 0) close(listener);
  }

  // A P-256 key and a self-signed certificate for 127.0.0.1, good for a day.
  void makeCertificate(const std::filesystem::path& dir) {
    // Builds a version-3 certificate (field value 2) that is its own issuer, valid from 60 s in
    // the past to a day ahead, with the current time as serial number.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("tls server: no key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (extension == nullptr) throw std::runtime_error("tls server: bad extension");
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("tls server: no sign");

    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("tls server: cannot use the certificate");
    }
    // Registered with this Impl as its argument, so selectProtocol can tell which mode is set.
    SSL_CTX_set_alpn_select_cb(ctx, &Impl::selectProtocol, this);
    // One file per server, so that servers sharing a directory do not
    // overwrite each other's certificate.
    ca_file = dir / ("tls-fault-server-" + std::to_string(port) + ".pem");
    const std::string pem = pemOf(cert);
    // The context took its own references to cert and key, so freeing them here leaves it usable.
    X509_free(cert);
    EVP_PKEY_free(key);
    FILE* out = std::fopen(ca_file.c_str(), "w");
    if (out == nullptr || std::fwrite(pem.data(), 1, pem.size(), out) != pem.size()) {
      if (out != nullptr) std::fclose(out);
      throw std::runtime_error("tls server: cannot write " + ca_file.string());
    }
    std::fclose(out);
  }

  // "h2" for the HTTP/2 server; "http/1.1", or no ALPN at all, for the other.
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                            const unsigned char* offered, unsigned int offered_length,
                            void* self) {
    // The lists are in ALPN wire form, each name after its length byte, and sizeof minus 1 drops
    // the terminating zero. When nothing matches, the HTTP/2 server aborts the handshake with a
    // fatal alert while the HTTP/1.1 server goes on without ALPN.
    static const unsigned char kH2[] = "\x02h2";
    static const unsigned char kHttp11[] = "\x08http/1.1";
    const bool h2 = static_cast<bool>(static_cast<Impl*>(self)->h2);
    const unsigned char* ours = h2 ? kH2 : kHttp11;
    const unsigned int ours_length = h2 ? sizeof kH2 - 1 : sizeof kHttp11 - 1;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, ours, ours_length, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
      return h2 ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // A zeroed address has port 0, so the kernel chooses; getsockname reads the port back for URL()
  // and the certificate file name.
  void listenOnLoopback() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("tls server: cannot listen");
    }
    port = ntohs(addr.sin_port);
  }

  // Workers are swapped out under the lock and joined outside it, because a worker may still need
  // mu to count a request before it can end.
  void stop() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(workers);
    }
    for (auto& worker : running) worker.join();
  }

  // Each accepted socket is counted and handed to a new worker under mu, the lock stop() takes to
  // collect the workers.
  void acceptLoop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      ++connections;
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A write to a client that has gone fails here instead of killing the
    // test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A client that goes quiet in the middle of a record cannot hold a
    // worker for long.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A failed handshake just ends the connection; it stays counted in connections.
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (h2) {
        serveH2(ssl, fd);
      } else {
        serveHttp11(ssl, fd);
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  // Reads what arrives next onto `in`; false at the end of the connection,
  // on an error or when the server stops.
  bool readMore(SSL* ssl, int fd, std::string& in) {
    // SSL_pending covers bytes OpenSSL has already decrypted, which poll on the socket cannot see,
    // so the socket is polled only when that buffer is empty. A poll error falls through to
    // SSL_read, whose failure ends the connection.
    while (!stopping) {
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) continue;
      }
      char buffer[16384];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // Empty input succeeds without calling SSL_write, so a script may send nothing at all.
  static bool write(SSL* ssl, std::string_view bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  // Stops sending and reads until the client closes (or briefly), so that
  // what the client still had in flight does not turn the close into a
  // reset that could overtake the last bytes sent.
  void lingeringClose(int fd) {
    // At most 25 polls of 20 ms, about half a second, ending early when the client closes or a
    // read fails; it reads the raw socket and discards the ciphertext.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (int i = 0; i < 25 && !stopping; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 0) continue;
      if (read(fd, buffer, sizeof buffer) <= 0) return;
    }
  }

  // Reads until the head's blank line, logs the head alone, lets the TLS script answer, then ends
  // the connection the way the reply asks before the lingering close.
  void serveHttp11(SSL* ssl, int fd) {
    std::string in;
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(ssl, fd, in)) return;
    }
    const std::string head = in.substr(0, end + 4);
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      n = requests++;
      heads.push_back(head);
    }
    const TlsReply reply = tls(n, head);
    if (!write(ssl, reply.bytes)) return;
    switch (reply.end) {
      case TlsReply::End::kClose:
        // kClose sends close_notify before the TCP shutdown; kNoCloseNotify skips it, so the
        // client meets a TCP end of file with no TLS closure.
        SSL_shutdown(ssl);
        break;
      case TlsReply::End::kGarbage: {
        // An application-data record header with 32 bytes that no key
        // decrypts: the client's next read fails its integrity check.
        std::string garbage = "\x17\x03\x03";
        garbage += '\x00';
        garbage += '\x20';
        garbage += std::string(32, '\xab');
        // Written with plain write on the socket, past SSL, so the bytes arrive as a record the
        // client's TLS layer must try to decrypt; the two length bytes give 32, matching the 32
        // filler bytes.
        if (::write(fd, garbage.data(), garbage.size()) < 0) return;
        break;
      }
      case TlsReply::End::kNoCloseNotify:
        break;
    }
    lingeringClose(fd);
  }

  // Requires the exact preface, sends its own SETTINGS, then takes frames from the buffer one at a
  // time: a 9-byte header, then `length` bytes of payload.
  void serveH2(SSL* ssl, int fd) {
    std::string in;
    while (in.size() < kPreface.size()) {
      if (!readMore(ssl, fd, in)) return;
    }
    // A connection that does not open with the preface is closed without sending a frame.
    if (std::string_view(in).substr(0, kPreface.size()) != kPreface) return;
    in.erase(0, kPreface.size());
    std::string settings;
    // A SETTINGS entry is a 16-bit identifier and a 32-bit value: identifier 3, then 100.
    settings += '\x00';
    settings += '\x03';  // SETTINGS_MAX_CONCURRENT_STREAMS
    put32(settings, 100);
    if (!write(ssl, frame(kSettings, 0, 0, settings))) return;
    for (;;) {
      while (in.size() < 9) {
        if (!readMore(ssl, fd, in)) return;
      }
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
      // Example: header bytes 00 00 05 01 04 00 00 00 01 read as a 5-byte HEADERS frame with
      // END_HEADERS on stream 1.
      const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
      const std::uint8_t type = byte(3);
      const std::uint8_t flags = byte(4);
      const std::uint32_t stream =
          ((std::uint32_t{byte(5)} << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) &
          0x7fffffff;
      while (in.size() < 9 + length) {
        if (!readMore(ssl, fd, in)) return;
      }
      const std::string payload = in.substr(9, length);
      in.erase(0, 9 + length);
      switch (type) {
        case kSettings:
          if ((flags & kAck) == 0 && !write(ssl, frame(kSettings, kAck, 0, ""))) return;
          break;
        case kPing:
          if ((flags & kAck) == 0 && !write(ssl, frame(kPing, kAck, 0, payload))) return;
          break;
        case kGoAway:
          return;
        // A HEADERS frame without END_HEADERS waits for its CONTINUATION; the header block is
        // never decoded, so every request is answered from the script by its index alone.
        case kHeaders:
        case kContinuation:
          // The request is answered once its header block is complete; a
          // GET's block ends its stream as well.
          if ((flags & kEndHeaders) != 0 && !answer(ssl, fd, stream)) return;
          break;
        default:  // DATA, PRIORITY, RST_STREAM, WINDOW_UPDATE
          break;
      }
    }
  }

  // Splits the body into frames of at most 16384 bytes and sets END_STREAM only on the last one,
  // and only when `end` is true. Example: 40000 bytes go out as 16384, 16384 and 7232.
  static bool sendData(SSL* ssl, std::uint32_t stream, std::string_view body, bool end) {
    do {
      const std::string_view piece = body.substr(0, kMaxFrame);
      body.remove_prefix(piece.size());
      const bool last = body.empty();
      if (!write(ssl, frame(kData, last && end ? kEndStream : 0, stream, piece))) return false;
    } while (!body.empty());
    return true;
  }

  // Answers one request stream as the script says; false when the
  // connection is done with.
  bool answer(SSL* ssl, int fd, std::uint32_t stream) {
    // Takes the next request index and asks the H2 script for the reply. kNone and kRetire send
    // the whole response; other faults send headers and a prefix of before_fault bytes when that
    // is set, nothing otherwise. Then kReset sends RST_STREAM, and any fault other than kNone and
    // kReset sends GOAWAY and closes.
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      n = requests++;
    }
    const H2Reply reply = h2(n);
    const bool whole = reply.fault == H2Reply::Fault::kNone || reply.fault == H2Reply::Fault::kRetire;
    if (whole || reply.before_fault) {
      const std::string_view body =
          std::string_view(reply.body).substr(0, whole ? reply.body.size() : *reply.before_fault);
      // END_STREAM rides on HEADERS only for a whole, empty body; a response cut short does not
      // end its stream, so the client meets the fault mid-body.
      const bool end = whole && body.empty();
      if (!write(ssl, frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream,
                            headerBlock(reply)))) {
        return false;
      }
      if (!body.empty() && !sendData(ssl, stream, body, whole)) return false;
    }
    if (reply.fault == H2Reply::Fault::kNone) return true;
    std::string code;
    put32(code, reply.error);
    // A reset leaves the connection open, so serveH2 goes on reading frames.
    if (reply.fault == H2Reply::Fault::kReset) return write(ssl, frame(kRstStream, 0, stream, code));
    // The last-stream id is this stream when it was retired or partly answered, and 0 otherwise,
    // telling the client that nothing on the connection was processed.
    std::string goaway;
    // The last stream processed.
    put32(goaway, reply.fault == H2Reply::Fault::kRetire || reply.before_fault ? stream : 0);
    goaway += code;
    // The result is not checked because the connection closes either way, and false tells serveH2
    // to stop.
    write(ssl, frame(kGoAway, 0, 0, goaway));
    SSL_shutdown(ssl);
    lingeringClose(fd);
    return false;
  }
};

TlsFaultServer::TlsFaultServer(const std::filesystem::path& dir, H2Script script)
    : impl_(std::make_unique<Impl>()) {
  impl_->h2 = std::move(script);
  impl_->listenOnLoopback();
  // Must follow listenOnLoopback, since the certificate file name includes the port.
  impl_->makeCertificate(dir);
  // The thread holds the raw Impl pointer, which stays valid until stop() joins it in the
  // destructor.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TlsFaultServer::TlsFaultServer(const std::filesystem::path& dir, TlsScript script)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(script);
  impl_->listenOnLoopback();
  impl_->makeCertificate(dir);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TlsFaultServer::~TlsFaultServer() { impl_->stop(); }

std::string TlsFaultServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TlsFaultServer::CAFile() const { return impl_->ca_file.string(); }

// Read under mu because workers update the count.
std::size_t TlsFaultServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Returns a copy under mu, since workers may append while a test reads.
std::vector<std::string> TlsFaultServer::Heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

std::size_t TlsFaultServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace lumora::testing
