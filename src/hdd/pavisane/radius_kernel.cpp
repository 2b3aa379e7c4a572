#include "hdd/pavisane/radius_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hdd::radius {

namespace {

struct Points {
  std::vector<double> x;
  std::vector<double> y;
};

// Eigen-decomposition of a symmetric k x k matrix (row-major) by cyclic
// Jacobi rotations; returns the eigenvectors as the columns of `vectors` and
// the eigenvalues in `values`.
void symmetric_eigen(std::vector<double> a, std::size_t k, std::vector<double>& vectors,
                     std::vector<double>& values) {
  vectors.assign(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) vectors[i * k + i] = 1.0;
  auto A = [&](std::size_t r, std::size_t c) -> double& { return a[r * k + c]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    double diag = 0.0;
    for (std::size_t p = 0; p < k; ++p) {
      diag += A(p, p) * A(p, p);
      for (std::size_t q = p + 1; q < k; ++q) off += A(p, q) * A(p, q);
    }
    if (off == 0.0 || off <= 1e-32 * diag) break;
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = p + 1; q < k; ++q) {
        const double apq = A(p, q);
        if (apq == 0.0) continue;
        const double theta = (A(q, q) - A(p, p)) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t r = 0; r < k; ++r) {
          const double arp = A(r, p);
          const double arq = A(r, q);
          A(r, p) = c * arp - s * arq;
          A(r, q) = s * arp + c * arq;
        }
        for (std::size_t r = 0; r < k; ++r) {
          const double apr = A(p, r);
          const double aqr = A(q, r);
          A(p, r) = c * apr - s * aqr;
          A(q, r) = s * apr + c * aqr;
        }
        for (std::size_t r = 0; r < k; ++r) {
          const double vrp = vectors[r * k + p];
          const double vrq = vectors[r * k + q];
          vectors[r * k + p] = c * vrp - s * vrq;
          vectors[r * k + q] = s * vrp + c * vrq;
        }
      }
    }
  }
  values.resize(k);
  for (std::size_t i = 0; i < k; ++i) values[i] = A(i, i);
}

// The kept rows, in ascending lexicographic order of their values, as a
// row-major n x k matrix. Everything after this sees one sequence of rows
// whatever order the window holds them in, so the radius does not depend on
// that order, to the last bit. Adding 0.0 turns -0.0 into 0.0, so that rows
// that compare equal are equal bit for bit.
std::vector<double> sorted_rows(const Window& w, std::size_t n) {
  const std::size_t k = w.cols;
  std::vector<double> rows(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < k; ++c) rows[i * k + c] = w.at(i, c) + 0.0;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(&rows[a * k], &rows[a * k] + k, &rows[b * k], &rows[b * k] + k);
  });
  std::vector<double> out(n * k);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(&rows[order[i] * k], k, &out[i * k]);
  return out;
}

// Column means in two passes: the plain mean, corrected by the mean of what
// is left around it. A column of one constant value c then comes out as c
// exactly, so it centres to zeros however large c is: the first pass is off
// by at most about n units of rounding of c, and the correction, off by about
// n units of rounding of that, lands on c for any window of fewer than some
// ten million rows. A residue would be a constant offset of the column's
// magnitude times the rounding unit, which the covariance below takes for
// variance: a false principal axis.
std::vector<double> column_means(const std::vector<double>& rows, std::size_t n, std::size_t k) {
  std::vector<double> mean(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < k; ++c) mean[c] += rows[i * k + c];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  std::vector<double> residue(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < k; ++c) residue[c] += rows[i * k + c] - mean[c];
  }
  for (std::size_t c = 0; c < k; ++c) mean[c] += residue[c] / static_cast<double>(n);
  return mean;
}

// The rows (row-major n x k) as points in the plane of their two principal
// axes. Distances are all that is used, so any rotation or reflection of the
// projection serves; two columns already are that plane, and are taken as
// they are.
Points project(std::vector<double> rows, std::size_t n, std::size_t k) {
  Points pts;
  pts.x.resize(n);
  pts.y.resize(n);
  if (k == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      pts.x[i] = rows[2 * i];
      pts.y[i] = rows[2 * i + 1];
    }
    return pts;
  }
  const std::vector<double> mean = column_means(rows, n, k);
  std::vector<double>& centred = rows;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < k; ++c) centred[i * k + c] -= mean[c];
  }
  std::vector<double> cov(k * k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = &centred[i * k];
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = p; q < k; ++q) cov[p * k + q] += row[p] * row[q];
    }
  }
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t q = 0; q < p; ++q) cov[p * k + q] = cov[q * k + p];
  }
  std::vector<double> vectors;
  std::vector<double> values;
  symmetric_eigen(cov, k, vectors, values);
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
  const std::size_t a1 = order[0];
  const std::size_t a2 = order[1];
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = &centred[i * k];
    double u = 0.0;
    double v = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      u += row[c] * vectors[c * k + a1];
      v += row[c] * vectors[c * k + a2];
    }
    pts.x[i] = u;
    pts.y[i] = v;
  }
  return pts;
}

// The diagonal of the points' bounding box: at least their largest distance
// and at most sqrt(2) times it.
double extent(const Points& p) {
  const auto [x_lo, x_hi] = std::minmax_element(p.x.begin(), p.x.end());
  const auto [y_lo, y_hi] = std::minmax_element(p.y.begin(), p.y.end());
  return std::hypot(*x_hi - *x_lo, *y_hi - *y_lo);
}

// NumPy's linear interpolation between neighbouring order statistics.
double lerp(double a, double b, double t) {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

struct Rank {
  std::size_t below;  // index of the lower order statistic
  double fraction;    // weight of the upper one
};

// Where the 75th percentile of n values falls, as NumPy computes it.
Rank percentile_rank(std::size_t n) {
  const double position = 0.75 * static_cast<double>(n - 1);
  const double below = std::floor(position);
  return {static_cast<std::size_t>(below), position - below};
}

// The 75th percentile of the distances from point r to every point.
double spread(const Points& p, std::size_t r, const Rank& rank, std::vector<double>& scratch) {
  const std::size_t n = p.x.size();
  const double xr = p.x[r];
  const double yr = p.y[r];
  for (std::size_t j = 0; j < n; ++j) {
    const double dx = p.x[j] - xr;
    const double dy = p.y[j] - yr;
    scratch[j] = dx * dx + dy * dy;
  }
  auto below = scratch.begin() + static_cast<std::ptrdiff_t>(rank.below);
  std::nth_element(scratch.begin(), below, scratch.end());
  const double a = std::sqrt(*below);
  const double b = std::sqrt(*std::min_element(below + 1, scratch.end()));
  return lerp(a, b, rank.fraction);
}

// How many points lie within squared distance `limit` of point r.
std::size_t count_within(const Points& p, std::size_t r, double limit) {
  const std::size_t n = p.x.size();
  const double* __restrict x = p.x.data();
  const double* __restrict y = p.y.data();
  const double xr = x[r];
  const double yr = y[r];
  std::size_t count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double dx = x[j] - xr;
    const double dy = y[j] - yr;
    count += dx * dx + dy * dy <= limit ? 1 : 0;
  }
  return count;
}

// The m-th smallest (1-based) of |s[j] - s[pos]| over a sorted array: the m
// values closest to s[pos] form a run around it, found by bisection.
double kth_gap(const std::vector<double>& s, std::size_t pos, std::size_t m) {
  const std::size_t n = s.size();
  const double x = s[pos];
  std::size_t lo = pos + 1 >= m ? pos + 1 - m : 0;
  std::size_t hi = std::min(pos, n - m);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (x - s[mid] > s[mid + m] - x) lo = mid + 1;
    else hi = mid;
  }
  return std::max(x - s[lo], s[lo + m - 1] - x);
}

// A lower bound of every point's spread: along either axis a distance is at
// least its coordinate difference, so the percentile of the differences,
// found from the sorted coordinates, bounds the percentile of the distances.
std::vector<double> spread_bounds(const Points& p, const Rank& rank) {
  const std::size_t n = p.x.size();
  std::vector<double> bound(n, 0.0);
  std::vector<std::size_t> order(n);
  std::vector<double> sorted(n);
  for (const std::vector<double>* axis : {&p.x, &p.y}) {
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return (*axis)[a] < (*axis)[b]; });
    for (std::size_t i = 0; i < n; ++i) sorted[i] = (*axis)[order[i]];
    for (std::size_t i = 0; i < n; ++i) {
      const double a = kth_gap(sorted, i, rank.below + 1);
      const double b = kth_gap(sorted, i, rank.below + 2);
      bound[order[i]] = std::max(bound[order[i]], lerp(a, b, rank.fraction));
    }
  }
  return bound;
}

}  // namespace

std::size_t rows_before_gap(const Window& w) {
  for (std::size_t r = 0; r < w.rows; ++r) {
    bool all_missing = true;
    for (std::size_t c = 0; c < w.cols && all_missing; ++c) all_missing = std::isnan(w.at(r, c));
    if (all_missing) return r;
  }
  return w.rows;
}

std::size_t count_missing(const Window& w, std::size_t rows) {
  std::size_t missing = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < w.cols; ++c) missing += std::isnan(w.at(r, c)) ? 1 : 0;
  }
  return missing;
}

void zero_missing(const Window& w, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < w.cols; ++c) {
      double& v = w.at(r, c);
      if (std::isnan(v)) v = 0.0;
    }
  }
}

bool measurable(const Window& w, std::size_t rows) {
  if (rows < 2 || w.cols < 2) return false;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < w.cols; ++c) {
      if (!std::isfinite(w.at(r, c))) return false;
    }
  }
  return true;
}

// Spreads that are equal in exact arithmetic reach the comparison with
// errors of a few units of rounding (eps) of the largest distance D: the
// centred values and their products with the axes carry up to about k eps D,
// the axes, accumulated over n rows, about n eps D, the distances and the
// percentile's interpolation a few eps D more; another formulation (another
// solver, the sums in another order) rounds differently within the same
// bounds. Spreads within 8 (n + k) eps D of the smallest are
// taken for ties: several times that error, on either side. Spreads that
// really differ lie much further apart: on samples quantized at a
// resolution q, typically at least about q^2 / (2 D), the gap between
// neighbouring square roots of whole multiples of q^2; with q = D / 1000 on
// a thousand rows that is a few hundred thousand times the tolerance.
double tie_tolerance(std::size_t rows, std::size_t cols, double largest_distance) {
  return 8.0 * static_cast<double>(rows + cols) * std::numeric_limits<double>::epsilon() *
         largest_distance;
}

double window_radius(const Window& w, std::size_t rows, double valid_factor) {
  if (rows < 2 || w.cols < 2) throw std::invalid_argument("a window needs two rows and two columns");
  if (!measurable(w, rows)) throw std::invalid_argument("a window value is not finite");
  const Points pts = project(sorted_rows(w, rows), rows, w.cols);
  const Rank rank = percentile_rank(rows);
  const double tie = tie_tolerance(rows, w.cols, extent(pts));

  // Points are visited in order of their lower bounds until no bound left
  // can come within `tie` of the smallest spread found. A spread is at least
  // the lower order statistic, so a point with at most `below` others within
  // that reach cannot come within it either: a count, much cheaper than the
  // exact percentile, rules most points out. The margins cover rounding.
  const std::vector<double> bound = spread_bounds(pts, rank);
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
  std::vector<double> scratch(rows);
  std::vector<std::pair<std::size_t, double>> exact;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t r : order) {
    const double reach = best + tie;
    if (bound[r] * (1.0 - 1e-9) - 1e-300 > reach) break;
    if (best < std::numeric_limits<double>::infinity() &&
        count_within(pts, r, reach * reach * (1.0 + 1e-9)) <= rank.below) {
      continue;
    }
    const double s = spread(pts, r, rank, scratch);
    exact.emplace_back(r, s);
    best = std::min(best, s);
  }

  double farthest = 0.0;
  for (const auto& [r, s] : exact) {
    if (s > best + tie) continue;
    for (std::size_t j = 0; j < rows; ++j) {
      const double dx = pts.x[j] - pts.x[r];
      const double dy = pts.y[j] - pts.y[r];
      farthest = std::max(farthest, dx * dx + dy * dy);
    }
  }
  return valid_factor * std::sqrt(farthest);
}

}  // namespace hdd::radius
