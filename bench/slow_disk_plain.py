"""The slow-disk detection written as plain pandas / scikit-learn / SciPy
calls, step by step, as the reference that bench_slow_disk.py times pavisane
against: the scan-radius training (model_training) and the detection with its
result file (process_csv, slow_detect).

It logs through the same "calderwyn" logger as the module, so both sides write
the same lines. At the end: two measuring helpers that bench/common.py does
not have yet.
"""

import logging
import math
import os
import stat

import numpy as np
import pandas as pd
from scipy import spatial
from sklearn.cluster import DBSCAN
from sklearn.decomposition import PCA

LOG = logging.getLogger("calderwyn")


# ------------------------------------------------------------ tables, windows

def read_samples(path):
    return pd.read_csv(path, index_col=0, header=None, low_memory=False)


def turned_with_names(df):
    """The table transposed, its former row labels first as "disk_name"."""
    df = df.T
    disk_name = pd.DataFrame({"disk_name": df.index.to_numpy()})
    df.reset_index(drop=True, inplace=True)
    return pd.concat([disk_name, df], axis=1)


def get_train_data(train_file):
    return turned_with_names(read_samples(train_file))


def smooth_df_final(df):
    df.fillna(0.2, inplace=True)
    return df.rolling(window=5).median()


def load_test_data(df):
    test_data = turned_with_names(df.copy())
    test_data.fillna(0, inplace=True)
    return test_data, test_data["disk_name"]


def get_sub_data_set_slidewindow(df, detection_window, slidewindows):
    """Column ranges of one value matrix: views, so zeros written through one
    window are seen by every window that shares the cells."""
    values = df.iloc[:, 1:].values
    count = int(values.shape[1] / slidewindows)
    return [values[:, i * slidewindows:i * slidewindows + detection_window]
            for i in range(count)]


# ---------------------------------------------------------------- scan radius

def train_swhc(data, valid_factor):
    gaps = np.flatnonzero(np.isnan(data).all(axis=1))
    if gaps.size:
        data = data[:gaps[0]]
    data[np.isnan(data)] = 0
    newx = PCA(n_components=2).fit_transform(data)
    distance_matrix = spatial.distance.cdist(newx, newx, metric="euclidean")
    p_list = np.percentile(distance_matrix, 75, axis=1)
    center_rows = np.where(p_list == np.min(p_list))[0]
    return valid_factor * np.max(distance_matrix[center_rows])


def get_slow_disk_detect_train_model(train_data, detection_window, slide_window, valid_factor):
    eps_list = []
    for window in get_sub_data_set_slidewindow(train_data, detection_window, slide_window):
        eps_list.append(train_swhc(window, valid_factor))
    return np.percentile(eps_list, 60)


def model_training(train_file, param):
    train_data = get_train_data(train_file)
    model = get_slow_disk_detect_train_model(
        train_data, param["detection_window"], param["slide_window"],
        param["valid_factor_default"])
    if model < param["train_model_min"]:
        LOG.warning("Model is too low, set model with %s.", "train_model_min")
        model = param["train_model_min"]
    return round(model, 8)


# ------------------------------------------------------ clustering, detection

def run_swhc(eps, min_samples, data):
    data[np.isnan(data)] = 0
    labels = DBSCAN(eps, min_samples=min_samples).fit(data).labels_
    cluster_dict = {}
    for i, label in enumerate(labels):
        cluster_dict.setdefault(label, []).append(i)
    return data, labels, cluster_dict


def anomaly_degree(x, labels):
    newx = PCA(n_components=2).fit_transform(x)
    unique, counts = np.unique(labels, return_counts=True)
    largest = unique[np.argmax(counts)]
    base_cluster_point = newx[np.random.choice(np.where(labels == largest)[0])]
    return [math.hypot(p[0] - base_cluster_point[0], p[1] - base_cluster_point[1])
            for p in newx]


def get_anomaly_list(anomaly_list, disk_names, file_name, labels, x):
    degrees = anomaly_degree(x, labels)
    unique, counts = np.unique(labels, return_counts=True)
    singles = [disk_names[np.where(labels == label)[0][0]]
               for label, count in zip(unique, counts) if count == 1]
    names = list(disk_names)
    for ident in singles:
        anomaly_list[ident][0].append(file_name)
        anomaly_list[ident][1].append(degrees[names.index(ident)])


def slow_disk_anomaly_detection(model, disk_names, test_data, param):
    w, s = param["detection_window"], param["slide_window"]
    test_datasets = get_sub_data_set_slidewindow(test_data, w, s)
    detect_start = int(120 / w - math.ceil(24 / w))
    test_count = detect_start
    anomaly_list = {}
    for ident in disk_names:
        anomaly_list.update({ident: [[], []]})
    for window in test_datasets[detect_start:]:
        label = str(test_count * s)
        x, labels, _ = run_swhc(model, 1, window)
        if sum(labels) > 0:
            get_anomaly_list(anomaly_list, disk_names, label, labels, x)
        test_count += 1
    return [ident for ident in disk_names if anomaly_list[ident][0]]


def result_record(abnormal_disk_count, disk_id_list, result_path):
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    with os.fdopen(os.open(result_path, flags, stat.S_IWUSR | stat.S_IRUSR), "w") as out:
        out.write("result: %d\n" % abnormal_disk_count)
        for i in range(abnormal_disk_count):
            ident = str(disk_id_list[i])
            out.write("ldid: %s\n" % ident)
            LOG.info("ldid: %s", ident)


def process_csv(model, data_file, result_path, param):
    data_file = os.path.realpath(data_file)
    file_name = os.path.split(data_file)[1]
    df = read_samples(data_file)
    if df.shape[1] < param["detect_points"]:
        raise Exception("SlowDiskDetection input disk data invalid, skip this detection.")
    df_all = df.T
    df_all.reset_index(drop=True, inplace=True)
    df_all = pd.DataFrame(df_all, columns=df_all.columns[:-2])
    test_data, disk_names = load_test_data(smooth_df_final(df_all))
    disk_id_list = slow_disk_anomaly_detection(model, disk_names, test_data, param)
    slow_disk_count = len(disk_id_list)
    if slow_disk_count != 0:
        LOG.info("DBSCAN algorithm detected abnormal disk. Detected file: %s", file_name)
    else:
        LOG.info("DBSCAN algorithm detected no abnormal disk.")
    result_record(slow_disk_count, disk_id_list, result_path)


def slow_detect(data_path, result_path, param):
    process_csv(model_training(data_path, param), data_path, result_path, param)


# -------------------------------------------- measuring helpers (not in common)

def move_every_handler(switch_log_file, path):
    """Puts every handler of the logger on `path`. A switch replaces only the
    logger's first handler, and a process that imports both modules holds one
    import-time handler of each, so it takes one switch per handler."""
    for _ in range(len(LOG.handlers)):
        switch_log_file(str(path))


def comparison_line(name, native, plain, target, peaks):
    """`native`, `plain`: best seconds; `peaks`: (native bytes, plain bytes)."""
    ratio = plain / native
    shown = f"{ratio:.0f}" if ratio >= 10 else f"{ratio:.1f}"

    def secs(t):
        return f"{t:.{3 if t < 1 else 2 if t < 10 else 1}f} s"

    def mb(n):
        return f"{n / 2**20:,.0f} MB"

    return (f"{name}: native {secs(native)}, plain {secs(plain)}, ratio {shown}x "
            f"(target {target}); peak memory native {mb(peaks[0])}, plain {mb(peaks[1])}")
