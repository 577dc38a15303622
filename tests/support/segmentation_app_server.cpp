/*
 * Serves scripted HTTPS replies on loopback and records what clients send. The constructor makes a
 * CA and a server certificate signed by it, writes the CA to a temporary file, binds a port and
 * starts the serving thread. Impl::handle records each request, looks up its reply by method and
 * path, then sends it. One mutex guards the reply map and the request list, which the test and the
 * serving threads share; it is not held while a reply sleeps or is sent.
 */
#include "tests/support/segmentation_app_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorvane::testing {

namespace {

// These deleters release the OpenSSL objects through the library's own functions, also when the
// constructor throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The certificate must already hold its public key, because the "hash" value of the subject key
// identifier is computed from it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificate extension failed");
  // X509_add_ext stores a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself, which is how the CA is made. The caller keeps
// ownership of the keys and the issuer.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const std::string& alt_names) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity begins an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // For a self-signed certificate this is the certificate itself, so its subject name has to be
  // filled in before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "digitalSignature");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
    throw std::runtime_error("test certificate signing failed");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the bytes behind `data`, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

struct SegmentationAppServer::Impl {
  Key ca_key, server_key;
  Cert ca_cert, server_cert;
  std::unique_ptr<httplib::SSLServer> server;
  mutable std::mutex mutex;
  std::map<std::string, SegmentationReply> replies;  // "METHOD path"
  std::vector<SegmentationRequest> requests;

  SegmentationReply reply_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    // A reply set with on() wins over the defaults below. It is returned by value, so a later on()
    // cannot change a reply being sent.
    if (auto it = replies.find(method + " " + path); it != replies.end()) return it->second;
    SegmentationReply r;
    if (method == "POST" && path == "/upload") {
      r.body = std::string("[\"") + kUploadedPath + "\"]";
    } else if (method == "POST" && path == "/queue/join") {
      r.body = R"({"event_id":"e1"})";
    } else if (method == "GET" && path == "/queue/data") {
      r.content_type = "text/event-stream";
      // Each chunk is one whole event, so a chunk delay falls between events.
      r.chunks = {event(R"({"msg":"estimation","rank":0,"queue_size":1})"), event(R"({"msg":"process_starts"})"),
                  completion(std::string("[{\"path\":\"") + kResultPath + "\",\"url\":null}]")};
    } else {
      r.status = 404;
      r.body = R"({"detail":"Not Found"})";
    }
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    SegmentationRequest record;
    record.method = req.method;
    record.path = req.path;
    // Rebuilt from the parsed parameters, so escapes are already decoded: "a=x%20y" is recorded as
    // "a=x y".
    for (const auto& [k, v] : req.params) record.query += (record.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [k, v] : req.headers) record.headers[lower(k)] = v;
    record.body = req.body;
    if (req.has_file("files")) {
      auto file = req.get_file_value("files");
      record.has_file = true;
      record.file_name = file.filename;
      record.file_type = file.content_type;
      record.file_content = file.content;
    }
    {
      // The inner block gives the mutex back before reply_for takes it; it is not recursive.
      // Recording before replying means a client that has its answer can already be found in
      // requests().
      std::lock_guard lock(mutex);
      requests.push_back(record);
    }
    SegmentationReply reply = reply_for(req.method, req.path);
    if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    // Only a reply without chunks, cut or hold goes out in one piece; the others need control over
    // how the body ends.
    if (reply.chunks.empty() && !reply.cut && reply.hold_ms == 0) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // A held or cut reply with only a body sends that body as its single chunk.
    if (reply.chunks.empty()) reply.chunks.push_back(reply.body);
    // The provider runs after this function returns, so it captures its own copy of the reply.
    res.set_chunked_content_provider(reply.content_type.c_str(), [reply](size_t, httplib::DataSink& sink) {
      for (const auto& chunk : reply.chunks) {
        if (reply.chunk_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.chunk_delay_ms));
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      if (reply.hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.hold_ms));
      // Failing without sink.done() drops the connection before the final chunk marker, so the
      // client sees an incomplete body. Any hold has passed by then.
      if (reply.cut) return false;
      sink.done();
      return true;
    });
  }
};

SegmentationAppServer::SegmentationAppServer(std::vector<std::string> host_names) : impl_(std::make_unique<Impl>()) {
  impl_->ca_key.reset(EVP_EC_gen("P-256"));
  impl_->server_key.reset(EVP_EC_gen("P-256"));
  if (!impl_->ca_key || !impl_->server_key) throw std::runtime_error("test key generation failed");
  impl_->ca_cert = make_cert(impl_->ca_key.get(), "segmentation test CA", nullptr, nullptr, 1, true, "");
  std::string alt;
  // Two hosts "a.test" and "b.test" give "DNS:a.test,DNS:b.test"; the first also becomes the
  // common name.
  for (const auto& h : host_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + h;
  impl_->server_cert = make_cert(impl_->server_key.get(), host_names.empty() ? "localhost" : host_names.front(),
                                 impl_->ca_cert.get(), impl_->ca_key.get(), 2, false, alt);

  // The process id separates test programs running at once, the counter separates servers within
  // one program.
  static std::atomic<int> counter{0};
  ca_file_ = (std::filesystem::temp_directory_path() /
              ("segmentation-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem"))
                 .string();
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client can ask for its path.
  std::ofstream(ca_file_) << pem_of(impl_->ca_cert.get());

  impl_->server = std::make_unique<httplib::SSLServer>(impl_->server_cert.get(), impl_->server_key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("test TLS server could not be set up");
  // The handlers and the thread use this raw pointer, which stays valid because the destructor
  // joins the thread before impl_ is released.
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // Matching any path sends unknown ones through handle() too, so they are recorded and get its
  // 404.
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  // Binding before the thread starts makes the port known here, and a failure can be thrown to the
  // test.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test TLS server could not bind");
  thread_ = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop before the loop runs would be lost, and the join would wait forever.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SegmentationAppServer::~SegmentationAppServer() {
  // Stopping makes listen_after_bind return; without it the join below would not end.
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

// Setting the same method and path again replaces the reply from the next lookup on.
void SegmentationAppServer::on(const std::string& method, const std::string& path, SegmentationReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[method + " " + path] = std::move(reply);
}

std::string SegmentationAppServer::event(const std::string& json) { return "data: " + json + "\n\n"; }

std::string SegmentationAppServer::completion(const std::string& data_json) {
  // `data_json` is pasted in as it is, so it has to be valid JSON already.
  return event(R"({"msg":"process_completed","output":{"data":)" + data_json +
               R"(,"is_generating":false},"success":true})");
}

std::vector<SegmentationRequest> SegmentationAppServer::requests() const {
  // The caller gets a copy, which later requests do not change.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<SegmentationRequest> SegmentationAppServer::requests_to(const std::string& path) const {
  std::vector<SegmentationRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// URLs can keep the real host name and port 443, so the certificate is checked against that name.
std::string SegmentationAppServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

}  // namespace quorvane::testing
