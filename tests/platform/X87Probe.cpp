// Compiled for the x87 stack on purpose: the x87 check must find the
// multiplication and the addition here, or it could not find them anywhere.
extern "C" double VorniX87Probe(double x, double y) { return x * y + 1.0; }
