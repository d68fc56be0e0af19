#include "mail/Transport.h"

#include "diag/App.h"

namespace pw::mail {

namespace {

// The transport of a normal run: the built-in SMTP client; the desktop client and the MAPI
// stand-in are not driven by this build yet, so a job routed to them is reported and not sent.
class TSystemTransport : public TTransport {
 public:
  bCancelFn Smtp(const SmtpJob& oJob, bDoneFn bDone) override { return startSmtpJob(oJob, std::move(bDone)); }
  bool Outlook(const std::string&, const std::string&, const std::vector<AddrPair>&, const std::vector<AttachPair>&,
               bool) override {
    app::notYet("desktop mail client (Thunderbird)");
    return false;
  }
  int Mapi(const std::string&, const std::string&, const std::vector<AddrPair>&, const std::vector<AttachPair>&,
           bool) override {
    app::notYet("system mail client (xdg-email / sendmail)");
    return -1;
  }
};

TSystemTransport& systemTransport() {
  static TSystemTransport o;
  return o;
}

TTransport*& current() {
  static TTransport* p = nullptr;
  return p;
}

}  // namespace

TTransport& transport() {
  return current() ? *current() : systemTransport();
}

void setTransport(TTransport* oTransport) {
  current() = oTransport;
}

}  // namespace pw::mail
