// The native warning machinery's state, for start-up.
#pragma once

namespace zv {

// Makes the filters, the once registry and the default action unless they exist; false
// with an error set when they cannot be made.
bool warnings_init_state();

}  // namespace zv
