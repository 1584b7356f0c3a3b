// Private to the identity core: what the request-parameter code keeps per process.
#pragma once

namespace zeb {

// Forgets the request body id_param has read (it reads it once per process), so
// that the next id_param reads the request anew; for tests and fuzzing.
void param_forget();

}  // namespace zeb
