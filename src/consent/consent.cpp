// The consent decision: the Allow or Deny of the consent page, posted with the
// pending authorization it was shown for.
#include <string>

#include "web.h"
#include "zeb_cgi.h"

int main() {
  id_config_pin();
  if (!cgi_is_post())
    web::error_page(405, "Wrong method", "The consent page sends its answer with a form post.");
  if (!web::form_post_ok()) web::refuse_post();
  web::Request r;
  if (!web::pending_param(&r))
    web::error_page(400, "Sign-in expired", "The consent answer came without its request.");
  id_client client;
  web::require_client(r, &client);
  std::string granted;
  web::require_valid(r, client, &granted);

  char session[256] = "", user_id[256] = "", username[256] = "", amr[64] = "";
  int64_t created = 0;
  // The consent page is answered once, from the browser and session it was shown to.
  if (r.user_id.empty() || !id_get_cookie_session(session, sizeof session) ||
      !id_session_verify_amr(session, user_id, sizeof user_id, username, sizeof username,
                             &created, amr, sizeof amr) ||
      r.user_id != user_id || !id_session_ticket_use(session, r.ticket.c_str()))
    web::error_page(403, "Signed out",
                    "You are no longer signed in as the person this request was for, or this "
                    "page was already answered. Go back to the application and start again.");
  char ip[64];
  id_client_ip(ip, sizeof ip);
  std::string detail = r.client_id + " " + granted;
  if (zeb::same(id_param("decision"), "allow")) {
    if (id_consent_set(user_id, r.client_id.c_str(), granted.c_str()) != 0)
      web::redirect_error(r, "server_error", "the consent could not be saved");
    id_audit_record("consent_granted", user_id, username, ip, detail.c_str());
    web::issue_code(r, client, granted, user_id, username, created, amr);
  }
  id_audit_record("consent_denied", user_id, username, ip, detail.c_str());
  web::redirect_error(r, "access_denied", "the user denied the request");
}
