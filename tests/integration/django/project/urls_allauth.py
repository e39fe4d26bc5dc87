from django.urls import include, path

from .urls import urlpatterns as project

urlpatterns = [*project, path("accounts/", include("allauth.urls"))]
