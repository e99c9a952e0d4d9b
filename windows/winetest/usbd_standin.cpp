// The Wine run's stand-in for USBD.SYS: exports exactly the USBD routines KVMD420.sys imports,
// each failing the way the routine reports failure (no request, no descriptor). Wine attaches
// no unit, so the driver never gets as far as calling them; the stand-in replaces Wine's own
// usbd.sys so that nothing of a real USB stack is reached. The routines are declared with
// plain x64 types (the descriptors and the request as untyped pointers): the DDK headers
// declare them as imports.

extern "C" void* USBD_CreateConfigurationRequest(void*, unsigned short* Size) {
    if (Size != nullptr) *Size = 0;
    return nullptr;
}

extern "C" void* USBD_ParseConfigurationDescriptor(void*, unsigned char, unsigned char) { return nullptr; }

// Wine calls a module's entry point when it maps and unmaps it; there is nothing to do.
extern "C" int StandInEntry(void*, unsigned long, void*) { return 1; }
