# Run with cmake -P, SOURCE_DIR set to the source tree. Fails when a test or Sim/ source outside
# UnitProbe (Sim/machine/unit_probe.*) names a field of a unit's record: the DeviceContext and
# what it embeds (the pipe engines with their pools and slots, the writer's ring and ports, the
# reader's port, the recovery timer and the worker). Such reads go through the probe, which takes
# the driver's locks. tests/codec is left out: its tests build rings and port entries of their
# own and check the codec on them; so is tests/driver/invariant_test.cpp, which breaks each
# asserted rule on a small record of its own, never a unit's.
set(fields
    OutWriter InReader TimerResolutionUsers TimerResolutionRequested TimerResolutionApplying
    TimerResolutionLock ReferenceCount MidiInitialized Subdevices SubdeviceNames RecoveryTimer
    Worker UsbTarget OutPipe InPipe HighSpeed InterfaceIndex ControlDevice
    ControlLinkCreated ControlRequestEvent UnitIndex Engine Ring Ports OutState HaltTicks Halted
    Cancelling Pumping Drained Pool InFlight MaxInFlight SlotCount FirstSlot Busy ThreadStarted
    Armed InRestartEvent OutRestartEvent StopEvent openCount queues)
list(JOIN fields "|" alternatives)
set(access "(->|\\.)(${alternatives})([^A-Za-z0-9_(]|$)")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/Sim/*.cpp" "${SOURCE_DIR}/Sim/*.h")
set(found "")
foreach(source IN LISTS sources)
    if(source MATCHES "^tests/codec/" OR source MATCHES "^tests/driver/invariant_test\\.cpp$" OR
       source MATCHES "^Sim/machine/unit_probe\\.")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "${access}")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(APPEND found "${source}: ${line}\n")
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "unit record fields read outside UnitProbe:\n${found}")
endif()
message(STATUS "no unit record field outside UnitProbe (${CMAKE_CURRENT_LIST_FILE})")
