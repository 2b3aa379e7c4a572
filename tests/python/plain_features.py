"""Feature generation written directly in pandas, step by step, as the
reference the native implementation is checked and benchmarked against.

The grouped `apply` results are stored by row label; pandas versions differ in
whether such a result carries the disk as an extra index level in front of the
row labels, so that level is dropped only when it is there.

pandas' grouped cumulative sum is compensated from version 1.3 on, and the
compensation turns a sum that has reached an infinity into NaN for the rest
of the disk. With `per_disk_cumsum` the running sums are taken disk by disk
with `Series.cumsum`, which keeps the infinity (as does the running sum
itself, and older pandas): slower, for tables that hold infinities.
"""

import numpy as np

SN, TIME, FAULT, CNT = "disk_sn", "timestamp", "fault", "count"


def _by_label(result):
    if result.index.nlevels > 1:
        result = result.reset_index(0, drop=True)
    return result


def plain_feature_generation(df, column, param, per_disk_cumsum=False):
    if param["is_diff_feature"]:
        column_diff = [c + "_diff" for c in column]
        s_time_diff = np.around(
            df.groupby(SN)[TIME].diff().dt.total_seconds() / 86400).replace(0, 1)
        for c, d in zip(column, column_diff):
            df[d] = df.groupby(SN)[c].diff() / s_time_diff
            df[d] = df.groupby(SN)[d].bfill()
            df.loc[(df[d] < 1) & (df[d] > 0), d] = 1
        df[CNT] = _by_label(df.groupby(SN)[column[0]].apply(
            lambda x: x.rolling(x.shape[0], min_periods=0).count()))
        column_cursum = [c + "_cursum" for c in column]
        if per_disk_cumsum:
            df[column_cursum] = df.groupby(SN)[column_diff].transform(lambda x: x.cumsum())
        else:
            df[column_cursum] = df.groupby(SN)[column_diff].cumsum()
        if param["is_diff_roll_sum_feature"]:
            column_roll = [c + "_cur_diff" for c in column]
            df[column_roll] = _by_label(df.groupby(SN)[column_diff].apply(
                lambda x: x.rolling(param["long_period"], min_periods=0).sum()))
            for r, s in zip(column_roll, column_cursum):
                df.loc[df[CNT] < param["long_period"], r] = df[s]
        df = df.drop([CNT], axis=1)
        for s in column_cursum:
            df = df.drop([s], axis=1)
    train_feature_col = list(set(df.columns) - {SN, TIME, FAULT})
    df.loc[:, train_feature_col] = df.groupby(SN)[train_feature_col].bfill()
    df.loc[:, train_feature_col] = df[train_feature_col].fillna(0)
    return df
