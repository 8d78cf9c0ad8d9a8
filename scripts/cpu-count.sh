#!/bin/sh
# Prints how many CPUs this process may use: the CPUs it may run on (nproc), or fewer when its
# control group allows less CPU time than that (a container started with a CPU limit, where
# nproc still counts every CPU of the host).
cpus=$(nproc)
quota=
period=
if [ -r /sys/fs/cgroup/cpu.max ]; then
  read -r quota period < /sys/fs/cgroup/cpu.max
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ] && [ -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]; then
  quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
  period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
fi
case "$quota" in
  '' | max | -*) ;;
  *)
    if [ "${period:-0}" -gt 0 ]; then
      limit=$(( (quota + period - 1) / period ))
      if [ "$limit" -ge 1 ] && [ "$limit" -lt "$cpus" ]; then cpus=$limit; fi
    fi
    ;;
esac
echo "$cpus"
