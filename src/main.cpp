/*
 * Entry point: main calls quorin_agent::app::run and returns 0 once it returns.
 */
#include "app/app.h"

int main() { quorin_agent::app::run(); }
