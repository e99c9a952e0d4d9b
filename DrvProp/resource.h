// Resource identifiers of KVSP420 (dialog templates, controls, icon and strings). Included by
// KVSP420.rc and by the program's sources.
#pragma once

#define IDR_MAINFRAME           128  // the application icon

#define IDD_DRVPROP_DIALOG      102  // the settings dialog
#define IDD_NODEV_DIALOG        136  // the no-device dialog

// Controls
#define IDC_CHK_LIGHT_LOAD    1000  // "Light Load"
#define IDC_STC_COPYRIGHT       1032
#define IDC_STC_VERSION         1033
#define IDC_BTN_README          1035
#define IDC_GRP_MIDI_IN_SETTING    1041  // "MIDI IN Setting"
#define IDC_STC_NODEV           1043

// Strings shown by the program
#define IDS_STR_TITLE           33088
#define IDS_CONF_WAVE           33090  // "device in use by another application" message
#define IDS_CONF_MIDI_CABLE     33092  // "disconnect the device, then connect again" message
#define IDS_PROP_VER            33093
#define IDS_PROP_COPYR          33094
#define IDS_README_NAME         33095
#define IDS_MSG_NODEV           33100
#define IDS_GRP_MIDI_IN_TYPE    33112  // "MIDI IN Setting" group box
#define IDS_BN_MIDI_IN_TYPE     33113  // "Light Load" checkbox
#define IDS_OK                  33114
#define IDS_CANCEL              33115
#define IDS_README              33117

// Strings the tables carry for the package's other tools; this program never shows them.
#define IDS_RESERVED_33089      33089
#define IDS_RESERVED_33091      33091
#define IDS_RESERVED_33101      33101
#define IDS_RESERVED_33102      33102
#define IDS_RESERVED_33103      33103
#define IDS_RESERVED_33104      33104
#define IDS_RESERVED_33105      33105
#define IDS_RESERVED_33106      33106
#define IDS_RESERVED_33107      33107
#define IDS_RESERVED_33108      33108
#define IDS_RESERVED_33109      33109
#define IDS_RESERVED_33110      33110
#define IDS_RESERVED_33111      33111
#define IDS_RESERVED_33116      33116
#define IDS_RESERVED_33120      33120
#define IDS_RESERVED_33121      33121
#define IDS_RESERVED_33122      33122
#define IDS_RESERVED_33123      33123
#define IDS_RESERVED_33124      33124
#define IDS_RESERVED_33125      33125
#define IDS_RESERVED_33127      33127
#define IDS_RESERVED_33128      33128
#define IDS_RESERVED_33129      33129  // English and Japanese tables only
#define IDS_RESERVED_33130      33130
#define IDS_RESERVED_33131      33131
#define IDS_RESERVED_33132      33132
#define IDS_RESERVED_33133      33133
