/* A shared library that loads but is not libusb: the search must pass over it. */
int not_libusb(void) { return 1; }
