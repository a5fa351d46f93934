// vemra-tally-doctor: checks, hop by hop, why the connector is not working.
#include "doctor/doctor.hpp"
#include "platform/program_info.hpp"

int main(int argc, char** argv) { return vemra::doctor::doctor_main(vemra::platform::utf8_arguments(argc, argv)); }
