// The wallet a network job works for, detachable while the job's coroutines still run:
// every use takes a lease (a shared lock) that fails with JobEnded once the wallet has
// been detached. detach() waits for the leases in use, so the wallet may be destroyed
// as soon as it returns. A lease is never held across a suspension point.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/network/network_job.h"
#include "core/wallet/address_synchronizer.h"

namespace halvoren {

class LeasedWallet {
 public:
  explicit LeasedWallet(AddressSynchronizer &wallet) : wallet_(&wallet) {}
  LeasedWallet(const LeasedWallet &) = delete;
  LeasedWallet &operator=(const LeasedWallet &) = delete;

  class Lease {
   public:
    AddressSynchronizer *operator->() const { return wallet_; }
    AddressSynchronizer &operator*() const { return *wallet_; }

   private:
    friend class LeasedWallet;
    Lease(std::shared_lock<std::shared_mutex> lock, AddressSynchronizer *wallet)
        : lock_(std::move(lock)), wallet_(wallet) {}
    std::shared_lock<std::shared_mutex> lock_;
    AddressSynchronizer *wallet_;
  };

  // Throws JobEnded once detached.
  Lease lease() const {
    std::shared_lock lock(mutex_);
    if (!wallet_) throw JobEnded();
    return Lease(std::move(lock), wallet_);
  }
  void detach() {
    std::unique_lock lock(mutex_);
    wallet_ = nullptr;
  }
  bool detached() const {
    std::shared_lock lock(mutex_);
    return wallet_ == nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  AddressSynchronizer *wallet_;
};

}  // namespace halvoren
