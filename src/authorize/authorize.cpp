// The authorization endpoint: takes an authorization request (GET or POST), or a
// pending one coming back from the sign-in page, and carries it on.
#include "web.h"

int main() {
  id_config_pin();
  web::Request r;
  if (!web::pending_param(&r)) r = web::request_from_params();
  web::carry_on(r);
}
