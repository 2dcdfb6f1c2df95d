#include "app.h"

int main() {
  quorin_agent::run();
  return 0;
}
