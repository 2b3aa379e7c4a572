"""A host program using both modules on generated fleets.

Fault prediction: trains a model on a fleet's SMART history, asks which disks
of a newer fleet to alert, and updates the model with the newer records.
Slow-disk detection: finds the disks that turn slow in a service-time file.

    python3 examples/demo.py [work-dir]
"""

import os
import re
import sys
import tempfile

import fleet
import orlumet
import pavisane


def evaluation_lines(log_path, start):
    """The evaluation lines a training run wrote from byte `start` on."""
    wanted = re.compile(r"(INFO|WARNING): (\[\d+, \d+, \d+, \d+\]|confusion_matrix.*|"
                        r"precision: .*|recall: .*|FPR: .*|f1 score: .*|accuracy: .*|"
                        r"The model .*)$")
    with open(log_path) as f:
        f.seek(start)
        return [m.group(0) for m in map(wanted.search, f) if m]


def fault_prediction(work, log_path):
    train_csv = os.path.join(work, "smart_train.csv")
    new_csv = os.path.join(work, "smart_new.csv")
    model = os.path.join(work, "model.pkl")
    updated = os.path.join(work, "model_updated.pkl")

    history = fleet.smart_history(400, 60, failing_share=0.08, seed=11, start="2024-01-01",
                                  incomplete=25, duplicates=10, serial_prefix="ZA")
    newer = fleet.smart_history(200, 30, failing_share=0.1, seed=12, start="2024-03-01",
                                incomplete=5, duplicates=3, serial_prefix="ZB")
    fleet.write_smart_csv(train_csv, history)
    fleet.write_smart_csv(new_csv, newer)
    print(f"SMART history: {len(history)} records of 400 disks; newer records: {len(newer)} of 200 disks")

    print("\n== fault_train")
    start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    orlumet.fault_train(train_csv, model, {"log_file": log_path})
    print("\n".join(evaluation_lines(log_path, start)))

    print("\n== fault_predict on the newer records")
    alerts = orlumet.fault_predict(new_csv, model)
    failing = fleet.failing_serials(newer)
    print(f"alerted disks ({len(alerts)}): {', '.join(map(str, alerts))}")
    print(f"disks that fail ({len(failing)}): {', '.join(failing)}")

    print("\n== fault_update with the newer records")
    start = os.path.getsize(log_path)
    # The log already goes to log_path: naming it again would add a second
    # handler on the same file (the first switch replaced one of two).
    orlumet.fault_update(new_csv, model, updated)
    print("\n".join(evaluation_lines(log_path, start)))
    return alerts, failing


def slow_disks(work):
    samples = os.path.join(work, "service_times.csv")
    result = os.path.join(work, "slow_disks.txt")
    slow = (17, 90, 151)
    table = fleet.service_times(200, 1440, slow=slow, seed=5)
    fleet.write_service_times(samples, table)
    print(f"\n== slow_detect on {len(table)} disks x {table.shape[1]} samples "
          f"(slow from sample 960 on: {', '.join(table.index[list(slow)])})")
    pavisane.slow_detect(samples, result)
    with open(result) as f:
        lines = f.read().splitlines()
    print("\n".join(lines))
    reported = [line[len("ldid: "):] for line in lines[1:]]
    return list(table.index[list(slow)]), reported


def but(missed):
    return f"; missed: {', '.join(map(str, missed))}" if missed else ""


def summary(alerts, failing, planted, reported):
    """Plain lines comparing what the modules reported with what the
    generated fleets hold."""
    missed = [sn for sn in failing if sn not in alerts]
    false_alarms = [sn for sn in alerts if sn not in failing]
    found = [disk for disk in planted if disk in reported]
    others = [disk for disk in reported if disk not in planted]
    print("\n== summary")
    print(f"fault model: {len(failing) - len(missed)} of the {len(failing)} disks that really "
          f"fail were alerted{but(missed)}")
    print(f"fault model: {len(false_alarms)} false alarms"
          + (f" ({', '.join(map(str, false_alarms))})" if false_alarms else ""))
    print(f"slow-disk detection: found {len(found)} of the {len(planted)} planted slow disks "
          f"({', '.join(found) or 'none'}){but([d for d in planted if d not in found])}")
    print("slow-disk detection: " + (f"also reported {', '.join(map(str, others))}" if others
                                     else "reported nothing else"))


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="calderwyn-demo-")
    os.makedirs(work, exist_ok=True)
    log_path = os.path.join(os.path.abspath(work), "calderwyn.log")
    print(f"work directory: {work} (log: {log_path})")
    alerts, failing = fault_prediction(work, log_path)
    planted, reported = slow_disks(work)
    summary(alerts, failing, planted, reported)


if __name__ == "__main__":
    main()
