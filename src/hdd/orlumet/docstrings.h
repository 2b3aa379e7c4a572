// Documentation texts of the fault-prediction module and its operations, as
// `help()` shows them. Lines stay within 72 columns, pydoc indents them by 4.
#pragma once

namespace hdd::orlumet {

// Builds the help texts at compile time by joining adjacent string literals, so nothing is
// assembled at run time. Text that several operations share sits in four macros, because a named
// constant cannot be joined to a literal this way; training and retraining take all four,
// prediction only the one on the sample file. The macros must be defined ahead of their use and
// are undefined at the end, since the namespace does not confine them. The texts state behaviour
// by hand: a changed column, default, limit or error has to be repeated here.
inline constexpr const char* kModuleDoc =
    "Hard-disk fault prediction from daily SMART records.\n"
    "\n"
    "fault_train(data_path, model_path, param=None)\n"
    "    learns a random forest from a SMART sample file and writes a model\n"
    "    file; the evaluation on held-out disks goes to the log.\n"
    "fault_update(data_path, old_model_path, new_model_path, param=None)\n"
    "    retrains from the records stored in a model file plus new ones.\n"
    "fault_predict(data_path, model_path)\n"
    "    returns the serials of the disks to alert.\n"
    "\n"
    "The log goes through the logger \"calderwyn\" to\n"
    "/var/log/calderwyn.log, or to the file a call's log_file names.\n"
    "DEFAULT_PARAM holds the default parameter set.";

// Continues a line already begun: the first line has no indent because it follows the data_path
// label, which is 14 characters wide, and the later lines carry those 14 spaces themselves. It
// ends in a newline, so another entry can follow directly. The counts are typed in and have to
// agree with columns.h: 18 SMART columns plus serial, date and fault make the 21 fields.
#define HDD_ORLUMET_SMART_FILE                                                   \
  "SMART sample file: comma-separated text with a header\n"                      \
  "              row, one row per disk and day, columns disk_sn,\n"              \
  "              timestamp (%Y-%m-%d), fault (1 on a failing record,\n"          \
  "              0 otherwise) and the 18 columns of FEATURE_SMART_COL;\n"        \
  "              further columns are ignored. A record with any of\n"            \
  "              these 21 fields empty is dropped.\n"

// Starts at the left margin with its own heading, so it goes between sections, not inside one.
// Conversion works in both directions: 3.7 for alert_threshold is kept as 3, and 1 for train_data
// becomes 1.0, which is still out of range because both ends are excluded. Every line but the last
// needs its trailing backslash to stay in the macro.
#define HDD_ORLUMET_PARAM_KEYS                                                   \
  "Parameter keys (missing keys take their default, with a warning; a\n"        \
  "float given for an int key is truncated, an int given for a float\n"         \
  "key converted; other keys are stored unchecked):\n"                          \
  "  is_diff_feature           bool, default True: make the change per\n"      \
  "                            day of every SMART column (<col>_diff).\n"       \
  "  is_diff_roll_sum_feature  bool, default True: also make its sum\n"         \
  "                            over the latest long_period records\n"           \
  "                            (<col>_cur_diff).\n"                             \
  "  alert_threshold           int >= 1, default 3: records of a disk\n"       \
  "                            predicted as failing that alert it.\n"           \
  "  long_period               int >= 1, default 14: window of the\n"          \
  "                            rolling sums, in records.\n"                     \
  "  train_data                float, 0 < value < 1, default 0.8: share\n"     \
  "                            of the disks drawn for training; the\n"          \
  "                            others are the test disks.\n"                    \
  "  data_tail                 int >= 1, default 20: latest records of\n"      \
  "                            each disk that are used.\n"                      \
  "  log_file                  str, default \"/var/log/calderwyn.log\":\n"     \
  "                            another path moves the log of both\n"            \
  "                            modules there, for later calls too.\n"

// Covers two sections, the writes and the return value, so a text that uses it needs no Returns
// section; prediction returns a list and has its own. The 60% and 0.5% limits repeat the
// comparisons in get_alert_result, which include the limits themselves: a recall of exactly 60
// warns. That function also warns when either figure is NaN, such as recall when tp and fn are
// both 0.
#define HDD_ORLUMET_TRAINING_WRITES                                              \
  "Writes:\n"                                                                    \
  "  the model file  a pickle of the tuple (classifier, raw table,\n"           \
  "                  parameter set), mode 0600 when new; written beside\n"      \
  "                  the path and renamed over it, so a failed call\n"          \
  "                  leaves an existing model file as it was.\n"                \
  "  the log         the tables read and prepared, the split, and the\n"        \
  "                  evaluation on the test disks: confusion matrix\n"          \
  "                  [tn, fp, fn, tp], precision, recall, FPR, F1 score,\n"     \
  "                  accuracy, and warnings for a recall of 60% or less\n"      \
  "                  or an FPR of 0.5% or more.\n"                              \
  "\n"                                                                           \
  "Returns None.\n"

// Holds entries only, without the heading, so that the update text can add one more entry under
// the same Raises. TypeError stands twice because it has two sources: the first entry is about the
// types of the arguments, the last about keys and values that cannot go into a model file. The
// last entry ties in with the rename described under Writes, which is what keeps an existing model
// when a call fails.
#define HDD_ORLUMET_TRAINING_RAISES                                              \
  "  TypeError   \"path is not a str!\", \"param is not a dict!\",\n"           \
  "              \"param <key> key type error!\".\n"                            \
  "  Exception   \"param <key> key out of range!\"; for train_data also\n"      \
  "              when the disks cannot be split into a training and a\n"        \
  "              test side, as for a file without a complete record.\n"         \
  "  OSError     the output path cannot be written (checked before\n"          \
  "              anything is read), or names a FIFO, device or socket;\n"       \
  "              PermissionError for a symbolic link in a world-writable\n"     \
  "              sticky directory (like /tmp) owned by neither the\n"           \
  "              caller nor the directory's owner.\n"                           \
  "  KeyError    a column of FEATURE_COL is missing (pandas).\n"               \
  "  ValueError  a date not in %Y-%m-%d or a value that is no number.\n"       \
  "  TypeError   a parameter key that is not text, or a value other than\n"  \
  "              None, booleans, integers, floats (NumPy's too), text and\n"  \
  "              lists, tuples or dicts of those: it cannot be stored, and\n" \
  "              the call fails before the model file is replaced.\n"

// Each literal ends its own line, so the lone newline before a macro makes the blank line between
// sections. The space between a closing quote and a macro name is needed: without it C++ reads the
// name as a literal suffix and does not expand the macro. The param entry tells callers that their
// own dict is altered, and that DEFAULT_PARAM is the dict altered when they pass none.
inline constexpr const char* kFaultTrainDoc =
    "Train a fault model on a SMART sample file and write the model file.\n"
    "\n"
    "Keeps each disk's complete records, one per day, derives the\n"
    "features, keeps each disk's latest data_tail records, draws\n"
    "train_data of the disks at random for training, fits a random\n"
    "forest and evaluates it on the other disks.\n"
    "\n"
    "Arguments:\n"
    "  data_path   " HDD_ORLUMET_SMART_FILE
    "  model_path  where the model file goes.\n"
    "  param       parameter set, a dict, completed and converted in\n"
    "              place; DEFAULT_PARAM itself when omitted.\n"
    "\n" HDD_ORLUMET_PARAM_KEYS "\n" HDD_ORLUMET_TRAINING_WRITES
    "\n"
    "Raises:\n" HDD_ORLUMET_TRAINING_RAISES;

// The two model path names do not fit the 14-column label field, so their descriptions begin on
// the next line at the same indent. Precedence goes with row order: if a disk has a complete
// record for the same day in both sources, the new row stands first and is the one used. Old and
// new path may be equal because the new file is written beside the path and then renamed over it.
inline constexpr const char* kFaultUpdateDoc =
    "Retrain a fault model on new SMART records plus those stored in a\n"
    "model file, and write the new model file.\n"
    "\n"
    "The new records go in front of the old model's raw table: for a\n"
    "disk and day that both hold, the new complete record wins. The new\n"
    "classifier is trained and evaluated as by fault_train, with this\n"
    "call's parameter set; the old classifier and parameter set are not\n"
    "used. The new raw table holds both, the new records first.\n"
    "\n"
    "Arguments:\n"
    "  data_path   " HDD_ORLUMET_SMART_FILE
    "  old_model_path\n"
    "              a model file written by fault_train or fault_update;\n"
    "              only read.\n"
    "  new_model_path\n"
    "              where the new model file goes; may be old_model_path.\n"
    "  param       parameter set, a dict, completed and converted in\n"
    "              place; DEFAULT_PARAM itself when omitted.\n"
    "\n" HDD_ORLUMET_PARAM_KEYS "\n" HDD_ORLUMET_TRAINING_WRITES
    "\n"
    "Raises:\n" HDD_ORLUMET_TRAINING_RAISES
    "  pickle.UnpicklingError  the old model file is refused by the model\n"
    "              file reader, naming what it refused and its offset.\n";

// The lines right after the shared sample file text continue its data_path entry, so they keep the
// 14-space indent. With the default values stored in the model, a disk with 3 of its latest 20
// records predicted as failing is listed and one with 2 is not. The type of a serial depends on
// the whole file: a single serial that is not a number makes them all text.
inline constexpr const char* kFaultPredictDoc =
    "Return the serials of the disks to alert, applying a model file to\n"
    "new SMART records.\n"
    "\n"
    "Arguments:\n"
    "  data_path   " HDD_ORLUMET_SMART_FILE
    "              The fault column must be there; its values are not\n"
    "              used.\n"
    "  model_path  a model file written by fault_train or fault_update.\n"
    "\n"
    "Parameter keys: none are passed. The parameter set stored in the\n"
    "model file governs, as it was at training (see fault_train):\n"
    "is_diff_feature, is_diff_roll_sum_feature and long_period for the\n"
    "features, data_tail for the records used (each disk's latest),\n"
    "alert_threshold for the alert. Its log_file is not used: the lines\n"
    "go where the log goes at the time of the call.\n"
    "\n"
    "Returns:\n"
    "  a list of serials, each as the disk_sn column was read (str; int\n"
    "  or float when every serial of the file reads as a number): the\n"
    "  disks with at least alert_threshold of their latest data_tail\n"
    "  records predicted as failing, the most such records first; [] when\n"
    "  no disk is alerted.\n"
    "\n"
    "Writes the log: the tables read and prepared, \"test_sn <disks>\"\n"
    "and the alert list. No file is written.\n"
    "\n"
    "Raises:\n"
    "  TypeError   \"path is not a str!\"; a param passed by name is\n"
    "              checked, then refused as an unexpected argument.\n"
    "  OSError     the model file cannot be opened.\n"
    "  pickle.UnpicklingError  the model file is refused by the model\n"
    "              file reader, naming what it refused and its offset.\n"
    "  KeyError    a column of FEATURE_COL is missing (pandas).\n"
    "  ValueError  a date not in %Y-%m-%d or a value that is no number;\n"
    "              scikit-learn's error when no record is complete.\n";

#undef HDD_ORLUMET_SMART_FILE
#undef HDD_ORLUMET_PARAM_KEYS
#undef HDD_ORLUMET_TRAINING_WRITES
#undef HDD_ORLUMET_TRAINING_RAISES

}  // namespace hdd::orlumet
