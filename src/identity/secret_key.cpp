// The provider's 32-byte secrets, each in a file of its own, created once and never
// changed: secret.key verifies HS256 tokens; flow.key keys the HMACs the provider
// computes over text a caller can influence (pending sign-in requests, form
// tokens), so that none of those can ever pass as a token's signature.
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "id_keys.h"
#include "platform.h"
#include "rsa_key.h"
#include "store_engine.h"
#include "zeb_cgi.h"


extern "C" int id_get_secret_key(unsigned char out[32]) { return zeb::store_engine().secret("secret.key", out); }

extern "C" int id_get_flow_key(unsigned char out[32]) { return zeb::store_engine().secret("flow.key", out); }
