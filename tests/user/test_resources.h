// Identifiers of the test resource script.
#pragma once

#define IDS_TITLE       33088
#define IDS_README_NAME 33095
#define IDS_SAME_BLOCK  33128
#define IDS_ONLY_EN     33129  // in the block of 33128, which German has and Spanish lacks
#define IDS_APP_TITLE   57344
#define IDI_TEST        128
#define IDD_TEST        102
#define IDD_PLAIN       103
#define IDC_LIGHT       1000
#define IDC_README      1035
#define IDC_VERSION     1033
#define IDC_GROUP       1041
#define IDC_RADIO_A     1050
#define IDC_RADIO_B     1051
#define IDC_DISABLED    1060
