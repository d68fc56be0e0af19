#include "mail/Transport.h"

#include "mail/SysMail.h"

namespace pw::mail {

namespace {

// The transport of a normal run: the built-in SMTP client, Thunderbird for a mail to be shown, and
// the MAPI stand-in (xdg-email shown, sendmail unseen).
class SystemTransport : public Transport {
 public:
  bCancelFn smtp(const SmtpJob& job, bDoneFn onDone) override { return startSmtpJob(job, std::move(onDone)); }
  bool outlook(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
               const std::vector<AttachPair>& files, bool show) override {
    // A mail that must go out unseen cannot go through a compose window.
    return show && sysmail::composeInThunderbird(subject, body, to, files);
  }
  bCancelFn mapi(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                 const std::vector<AttachPair>& files, bool show, bDoneFn onDone) override {
    return sysmail::composeInMailClient(subject, body, to, files, show, "", std::move(onDone));
  }
};

SystemTransport& systemTransport() {
  static SystemTransport o;
  return o;
}

Transport*& current() {
  static Transport* p = nullptr;
  return p;
}

}  // namespace

Delivery mapiResult(int code, const std::string& error, bool transient) {
  Delivery o;
  o.code = code;
  o.error = error;
  if (code == 0) return o;
  o.result = transient && code > 1 ? Delivery::Result::Transient : Delivery::Result::Permanent;
  return o;
}

Transport& transport() {
  return current() ? *current() : systemTransport();
}

void setTransport(Transport* transport) {
  current() = transport;
}

}  // namespace pw::mail
