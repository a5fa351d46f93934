// vemra-tally-doctor: checks, hop by hop, why the connector is not working.
#include <string>
#include <vector>

#include "doctor/doctor.hpp"

int main(int argc, char** argv) {
  return vemra::doctor::doctor_main(std::vector<std::string>(argv + 1, argv + argc));
}
